quendra_add_test(NAME dispatcher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp LIBS quendra_app)
quendra_add_test(NAME documents_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/documents_test.cpp LIBS quendra_app)
quendra_add_test(NAME startup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp LIBS Threads::Threads)
add_dependencies(startup_test quendra)
