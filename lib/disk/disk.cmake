# The disk object and the copy-on-write disk.
list(APPEND LIB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Disk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DiskRedo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DiskTypes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/COWDisk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/COWDiskHeader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/COWDiskMap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/COWDiskUtil.cpp
  ${CMAKE_CURRENT_LIST_DIR}/COWSanity.cpp
)
