# Host layer for Linux: kernel facts, host memory and the address window,
# driver requests and their user-level stand-in, memory admission and
# balancing, asynchronous I/O processes, processor identification, the
# host clock and the inside-a-machine probe.
list(APPEND CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/AIO.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AIOForward.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AIOSlave.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostCPU.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostLinux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostMem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostMemMgmt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostRTC.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Kymon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KymonStandIn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VMProbe.cpp
)
