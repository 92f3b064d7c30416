# The IDE channels' registers inside the monitor, on the shared block "VIDE".
list(APPEND VMM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/VmmIde.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VmmIdeAta.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VmmIdeAtapi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VmmIdeBusMaster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VmmIdeIdentify.cpp)
