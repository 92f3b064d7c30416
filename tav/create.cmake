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

# A stock installation ships a device table.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tavtab DESTINATION /etc)
