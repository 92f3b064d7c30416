# Read side of the archiver: name patterns, selection, translation, name
# caches, LZW, and the reading modes.
list(APPEND TAV_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rdmsg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/readopts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/select.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/namecache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lzw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/readar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diff.cpp
)
