quendra_add_test(NAME config_permissions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/permissions_test.cpp LIBS quendra_config)
