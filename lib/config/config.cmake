# Dictionary and configuration store.
list(APPEND LIB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Dict.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DictFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConfigCpt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConfigPath.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConfigPrefs.cpp
)
