# The monitor's own devices: the 8259 pair, the I/O APIC, the 8254 and
# speaker, port 0x92, and the table of the ports they serve.
add_library(ostrel_vmm STATIC
  ${CMAKE_CURRENT_LIST_DIR}/IoApic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pic8259.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pit8254.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Port92.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VmmPorts.cpp)
target_include_directories(ostrel_vmm PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ostrel_vmm PRIVATE ostrel_flags)
