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
