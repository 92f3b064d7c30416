# x87 floating-point unit of the guest processor.
list(APPEND CPU_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Fpu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FpuEnv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FpuFast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FpuHost.cpp)
