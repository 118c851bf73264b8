quendra_add_test(NAME framework_runtime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp LIBS quendra_framework)
