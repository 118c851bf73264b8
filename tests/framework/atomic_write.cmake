# Whole-file writes through a temporary beside the target, on real files.
quendra_add_test(NAME framework_atomic_write_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/atomic_write_test.cpp LIBS quendra_framework)
