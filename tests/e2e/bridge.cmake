# The bridge against hostile pages, under load and with deep input, in the real application.
quendra_add_test(NAME bridge_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_e2e_test.cpp
  LIBS quendra_e2e_harness RESOURCE_LOCK port3001 TIMEOUT 400)
add_dependencies(bridge_e2e_test quendra)
