# Guest processor: integer core, system architecture, decoder, memory.
list(APPEND CPU_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CpuAlu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuControl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuDecode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuExcept.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuFlags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuFpuGlue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuMem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuMove.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuMsr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuRun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuSeg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuShift.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuString.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuSystem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuTask.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuTrans.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuTransFpu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuTransInline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuTransMem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuTransReg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuTransRegs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CpuTransStack.cpp)
