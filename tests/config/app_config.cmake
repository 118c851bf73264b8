quendra_add_test(NAME config_app_config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_config_test.cpp LIBS quendra_app)
