quendra_add_test(NAME platform_html_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/html_test.cpp ${CMAKE_CURRENT_LIST_DIR}/html_nesting_test.cpp LIBS quendra_html)
