# Read side of the archiver: name patterns, selection, translation, name
# caches, LZW, and the reading modes.
list(APPEND TAV_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pattern.cpp
)
