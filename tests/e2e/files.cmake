# The file, store, os, opener and process plug-ins from the page, in the real application.
quendra_add_test(NAME files_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_e2e_test.cpp
  LIBS quendra_e2e_harness RESOURCE_LOCK port3001 TIMEOUT 300)
add_dependencies(files_e2e_test quendra)
