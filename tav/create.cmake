# Archiver units of the create side: messages, start-up, system services,
# terminal, device table, block format, volumes, create and estimate.
list(APPEND TAV_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/msgtab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tty.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devtab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/volume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rmt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dblbuf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/create.cpp
  ${CMAKE_CURRENT_LIST_DIR}/options.cpp
)

# Weak stand-ins for reading-side routines not built yet, linked after
# tavcore so that a real definition always wins.
add_library(tavstubs STATIC ${CMAKE_CURRENT_LIST_DIR}/stubs.cpp)
target_include_directories(tavstubs PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavstubs PRIVATE ostrel_flags)

function(tav_link_stubs)
  if(TARGET tav)
    target_link_libraries(tav PRIVATE tavstubs)
  endif()
  if(TARGET tavcore)
    target_link_libraries(tavcore INTERFACE tavstubs)
  endif()
endfunction()
cmake_language(DEFER CALL tav_link_stubs)

# A stock installation ships a device table.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tavtab DESTINATION /etc)
