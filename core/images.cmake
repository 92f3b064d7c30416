# Images the program carries in its own file: the loader, the NVRAM file
# and the monitor start-up, and the post-link step that adds the
# payloads (built by the target ostrel_images, firmware/CMakeLists.txt)
# as non-loaded sections whose entry-size field is the inflated size.
list(APPEND CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LoaderElf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LoaderCore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Nvram.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitorStart.cpp
)
list(APPEND CORE_LIBS z)

set(OSTREL_EMBEDDED_SECTIONS .vmm .bios .sbios .nvram .splash .splash2 .splash3 .splash4
    CACHE INTERNAL "Sections added to the program file")

# Adds the embedded sections to an executable target after it is linked.
function(ostrel_embed_images target)
  set(dir ${CMAKE_BINARY_DIR}/images)
  set(add_args)
  set(size_args)
  set(deps)
  foreach(sec ${OSTREL_EMBEDDED_SECTIONS})
    list(APPEND add_args --add-section ${sec}=${dir}/${sec}.payload
                         --set-section-flags ${sec}=contents,readonly)
    list(APPEND size_args ${sec}=@${dir}/${sec}.size)
    list(APPEND deps ${dir}/${sec}.payload)
  endforeach()
  add_dependencies(${target} ostrel_images)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${deps})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND objcopy ${add_args} $<TARGET_FILE:${target}>
    COMMAND $<TARGET_FILE:imgtool> entsize $<TARGET_FILE:${target}> ${size_args}
    VERBATIM)
endfunction()

# The program target is created after this file is read: embed at the
# end of this directory.
function(ostrel_embed_program)
  if(TARGET ostrel)
    ostrel_embed_images(ostrel)
  endif()
endfunction()
cmake_language(DEFER CALL ostrel_embed_program)
