quendra_add_test(NAME base_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp LIBS quendra_base)
