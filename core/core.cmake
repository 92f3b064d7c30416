# The core's spine: main program, module tables, run states, device list,
# signals, guest OS table, dialog catalog, start-up defaults, and the
# console stand-in for the display front end.
list(APPEND CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ConsoleMKS.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Dlg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GuestOS.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MainDefaults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ModuleTable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PowerOnPending.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/State.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ToolsReminder.cpp
)
# The power-on table names the virtual devices' power-on functions; their
# library links the core in turn (CMake repeats the pair on the link line).
list(APPEND CORE_LIBS ostrel_devices)
# The user interface (it keeps the terminal front end without a display).
list(APPEND CORE_LIBS $<$<TARGET_EXISTS:ostrel_gui>:ostrel_gui>)
# The display front end, once it exists.
list(APPEND CORE_LIBS $<$<TARGET_EXISTS:ostrel_display>:ostrel_display>)
