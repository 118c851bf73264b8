quendra_add_test(NAME platform_url_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp LIBS quendra_url quendra_framework)
