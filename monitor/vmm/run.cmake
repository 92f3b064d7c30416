# The run loop: entry table, hand-shake, actions, ports, physical map.
list(APPEND VMM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/VmmIo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VmmMemMap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VmmRun.cpp)
