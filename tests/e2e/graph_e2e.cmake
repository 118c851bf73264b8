# A Microsoft 365 mailbox from the page of the real application, against the fake Microsoft
# services, with a stand-in browser as the default https handler of the test's home.
quendra_add_test(NAME graph_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/graph_e2e_test.cpp
  LIBS quendra_e2e_harness quendra_fake_microsoft quendra_email quendra_secret_store ${KEYUTILS_LIBRARY}
  RESOURCE_LOCK port3001 TIMEOUT 300)
add_dependencies(graph_e2e_test quendra quendra_fake_browser)
