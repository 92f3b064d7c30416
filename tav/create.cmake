# Archiver units of the create side: messages, start-up, system services,
# terminal, device table, block format, volumes, create and estimate.
list(APPEND TAV_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/msgtab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/block.cpp
)
