# The monitor's own code: its devices (8259 pair, I/O APIC, 8254 and
# speaker, port 0x92, the port table) and, through the fragments below,
# the run loop, the IDE and VGA register files and the checkpoint side.
# Each fragment appends its units to VMM_SOURCES.
set(VMM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/IoApic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pic8259.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pit8254.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Port92.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VmmPorts.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ide.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/vga.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/checkpoint.cmake)
add_library(ostrel_vmm STATIC ${VMM_SOURCES})
target_include_directories(ostrel_vmm PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ostrel_vmm PRIVATE ostrel_flags)
target_link_libraries(ostrel_vmm PUBLIC ostrel_cpu)
