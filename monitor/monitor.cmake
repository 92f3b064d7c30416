# The monitor image: freestanding (no libc, no start files, no
# sanitizers), linked at a fixed address with the entry at 0x10000.
# firmware/CMakeLists.txt packs it into the section ".vmm".
set(vmm_src ${CMAKE_CURRENT_LIST_DIR}/image/entry.c)
set(vmm_ld ${CMAKE_CURRENT_LIST_DIR}/image/monitor.ld)
set(vmm_flags -std=c11 -Wall -Wextra -O2 -ffreestanding -fno-pic -fno-pie -fno-stack-protector
    -fno-asynchronous-unwind-tables -mno-red-zone -mcmodel=small)
if(OSTREL_WERROR)
  list(APPEND vmm_flags -Werror)
endif()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/monitor/vmm.elf
  COMMAND ${CMAKE_C_COMPILER} ${vmm_flags} -nostdlib -static -no-pie -Wl,-T,${vmm_ld}
          -Wl,--build-id=none -o ${CMAKE_BINARY_DIR}/monitor/vmm.elf ${vmm_src}
  DEPENDS ${vmm_src} ${vmm_ld}
  COMMENT "Linking the monitor image")
add_custom_target(ostrel_vmm_elf DEPENDS ${CMAKE_BINARY_DIR}/monitor/vmm.elf)
