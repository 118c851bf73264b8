quendra_add_test(NAME framework_url_pattern_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_pattern_test.cpp LIBS quendra_framework)
quendra_add_test(NAME framework_permissions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/permissions_test.cpp LIBS quendra_framework)
