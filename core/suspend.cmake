# Suspend to disk, named checkpoints and resume: the flow of a save and a
# restore, the hand-shake with the monitor, and the groups of the state
# that the shared area holds (processor, guest memory, IDE registers).
list(APPEND CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CheckpointSave.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CheckpointSaveFiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CheckpointSaveGroups.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CheckpointResume.cpp
)
# The disk layer's part of suspend and checkpoints and its shrink requests
# belong with the devices' sources; they are built here until
# devices/CMakeLists.txt lists them.
list(APPEND CORE_SOURCES
  ${CMAKE_SOURCE_DIR}/devices/disk/DiskCheckpoint.cpp
  ${CMAKE_SOURCE_DIR}/devices/disk/DiskShrink.cpp
)
