# The boundary with the monitor, user side: monitor loop and calls, shared
# area and memory ranges, actions and interrupt lines, port space, poll and
# virtual time, backdoor, guest message channel and guest RPC.
list(APPEND CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Backdoor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GuestMsg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GuestRpc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IOSpace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Intr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitorAction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitorLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PhysMem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Poll.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SharedArea.cpp
)
