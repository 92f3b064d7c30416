# Messages, host information, lock files, file I/O and small utilities.
list(APPEND LIB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Stubs.cpp
)
