# The argument reader shared by the application's commands, the plug-ins and the core commands.
quendra_add_test(NAME framework_arguments_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/arguments_test.cpp LIBS quendra_framework)
