# The monitor image: every source of the guest processor (CPU_SOURCES) and
# of the monitor (VMM_SOURCES) built a second time, freestanding (no C
# library, no exceptions, no RTTI, no static constructors, no sanitizers),
# with the image's own entry stub and runtime, and linked for the
# monitor's window of linear addresses with the entry at 0x10000.
# image/check-image.sh fails the build when anything is left for run time.
# The result, <build>/monitor/vmm.elf, has its addresses as offsets from
# the window base (the start-up places it by them); firmware/CMakeLists.txt
# packs it into the program's section ".vmm".
#
# monitor/CMakeLists.txt reads this after every fragment, so the source
# lists are complete here.
enable_language(ASM)
set(OSTREL_MONITOR_WINDOW_BASE 0xFFE00000 CACHE STRING
    "Linear base of the monitor's window that the image is linked for")
set(OSTREL_MONITOR_WINDOW_SIZE 0x200000 CACHE STRING "Size of the monitor's window")

function(ostrel_monitor_image)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/image)
  set(out ${CMAKE_BINARY_DIR}/monitor)
  set(image_sources ${dir}/entry.S ${dir}/runtime.S ${dir}/ImageEntry.cpp)
  add_library(ostrel_image_objs OBJECT ${CPU_SOURCES} ${VMM_SOURCES} ${image_sources})
  target_include_directories(ostrel_image_objs PRIVATE ${CMAKE_SOURCE_DIR})
  # -fbuiltin after -ffreestanding: small fixed-size copies stay inline moves
  # rather than calls into the runtime's memcpy (the image still has no libc).
  set(flags -O2 -ffreestanding -fbuiltin -fno-exceptions -fno-rtti -fno-threadsafe-statics
      -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
      -fno-stack-clash-protection -fcf-protection=none -fno-sanitize=all -mno-red-zone
      -fpie -fno-plt -fvisibility=hidden -ffunction-sections -fdata-sections -U_FORTIFY_SOURCE
      -Wall -Wextra)
  if(OSTREL_WERROR)
    list(APPEND flags -Werror)
  endif()
  # Position-independent code (RIP-relative) linked at a fixed address:
  # every address is resolved at link time, and the window lies above the
  # 2 GB that absolute 32-bit code could reach.  Calls and addresses of
  # other units go through the link-time table of addresses (-fno-plt,
  # --no-relax), so that an optional hook that no unit defines (a weak
  # reference) is a null word there rather than an unreachable address.
  target_compile_options(ostrel_image_objs PRIVATE
    "$<$<COMPILE_LANGUAGE:C,CXX>:${flags}>")
  set_target_properties(ostrel_image_objs PROPERTIES
    POSITION_INDEPENDENT_CODE OFF INTERPROCEDURAL_OPTIMIZATION OFF)

  set(OSTREL_MONITOR_WINDOW_BASE ${OSTREL_MONITOR_WINDOW_BASE})
  set(OSTREL_MONITOR_WINDOW_SIZE ${OSTREL_MONITOR_WINDOW_SIZE})
  configure_file(${dir}/monitor.ld ${out}/monitor.ld @ONLY)
  set(linked ${out}/vmm.linked.elf)
  add_custom_command(OUTPUT ${out}/vmm.elf ${linked}
    COMMAND ${CMAKE_CXX_COMPILER} -nostdlib -static -no-pie -Wl,-T,${out}/monitor.ld
            -Wl,--build-id=none -Wl,--gc-sections -Wl,-z,norelro -Wl,-z,noexecstack
            -Wl,--no-dynamic-linker -Wl,--no-relax -o ${linked} $<TARGET_OBJECTS:ostrel_image_objs>
    COMMAND sh ${dir}/check-image.sh ${linked} ${OSTREL_MONITOR_WINDOW_BASE}
            ${OSTREL_MONITOR_WINDOW_SIZE}
    COMMAND objcopy --change-addresses=-${OSTREL_MONITOR_WINDOW_BASE} ${linked} ${out}/vmm.elf
    COMMAND sh ${dir}/check-image.sh ${out}/vmm.elf 0 ${OSTREL_MONITOR_WINDOW_SIZE}
    DEPENDS $<TARGET_OBJECTS:ostrel_image_objs> ${out}/monitor.ld ${dir}/check-image.sh
    COMMAND_EXPAND_LISTS
    COMMENT "Linking and checking the monitor image")
  add_custom_target(ostrel_vmm_elf DEPENDS ${out}/vmm.elf)
  add_dependencies(ostrel_vmm_elf ostrel_image_objs)
endfunction()
ostrel_monitor_image()
