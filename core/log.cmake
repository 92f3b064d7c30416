# Log, warning and panic of ostrel: an object library linked into the program
# (the library calls these but does not contain them).
add_library(ostrel_log OBJECT ${CMAKE_CURRENT_LIST_DIR}/Log.cpp)
target_include_directories(ostrel_log PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ostrel_log PRIVATE ostrel_flags)
