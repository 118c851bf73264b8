quendra_add_test(NAME core_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_e2e_test.cpp
  LIBS quendra_e2e_harness RESOURCE_LOCK port3001 TIMEOUT 300)
add_dependencies(core_e2e_test quendra)
