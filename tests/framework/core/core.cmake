quendra_add_test(NAME resource_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resource_table_test.cpp
  LIBS quendra_framework)

quendra_add_test(NAME core_image_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_test.cpp
  LIBS quendra_framework)

quendra_add_test(NAME core_menu_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/menu_test.cpp
  LIBS quendra_framework)

quendra_add_test(NAME core_window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp
  LIBS quendra_framework)

# Real GTK widgets need a display: this one runs under its own Xvfb.
add_executable(core_menu_gtk_test ${CMAKE_CURRENT_LIST_DIR}/menu_gtk_test.cpp)
target_link_libraries(core_menu_gtk_test PRIVATE quendra_framework GTest::gtest GTest::gtest_main)
target_compile_definitions(core_menu_gtk_test PRIVATE
  QUENDRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUENDRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_test(NAME core_menu_gtk_test
  COMMAND env -u DISPLAY NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x800x24" $<TARGET_FILE:core_menu_gtk_test>)
set_tests_properties(core_menu_gtk_test PROPERTIES TIMEOUT 120 LABELS gui)

quendra_add_test(NAME core_path_event_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/path_event_test.cpp
  LIBS quendra_framework)
