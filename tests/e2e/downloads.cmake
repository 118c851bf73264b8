# Downloads the web engine would start by itself: frames, foreign pages and the save dialog.
quendra_add_test(NAME downloads_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/downloads_e2e_test.cpp
  LIBS quendra_e2e_harness RESOURCE_LOCK port3001 TIMEOUT 400)
add_dependencies(downloads_e2e_test quendra)
