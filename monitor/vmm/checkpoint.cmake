# The monitor's side of checkpoints: the processor state it owns in
# vcpu[0] and the hand-shake of action 413 and call 326.
list(APPEND VMM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/VmmCpuState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VmmCheckpoint.cpp)
