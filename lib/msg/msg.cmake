# Messages, host information, lock files, file I/O and small utilities.
list(APPEND LIB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/DblList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileIO.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostFlock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Hostinfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostPosix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LibHooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MsgConsole.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Str.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Util.cpp
)
