# Checkpoint files: the registry of named groups, the item routines and the
# file reader and writer.
list(APPEND CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Checkpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CheckpointDumper.cpp
)
