# The VGA adapter: register ports, memory window, geometry and changes.
list(APPEND VMM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/VmmVga.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VmmVgaMem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VmmVgaPorts.cpp)
# The SVGA adapter's ports and frame-buffer tracking.
list(APPEND VMM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/VmmSvga.cpp)
