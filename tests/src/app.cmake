quendra_add_test(NAME dispatcher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp LIBS quendra_app)
quendra_add_test(NAME documents_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/documents_test.cpp LIBS quendra_app)
