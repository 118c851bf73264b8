# The download guard's reading of what the web engine would save instead of show.
quendra_add_test(NAME framework_downloads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/downloads_test.cpp LIBS quendra_framework)
