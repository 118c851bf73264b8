# The e-mail store commands from the page of the real application, with a cache filled by the test.
quendra_add_test(NAME email_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/email_e2e_test.cpp
  LIBS quendra_e2e_harness quendra_email quendra_secret_store ${KEYUTILS_LIBRARY}
  RESOURCE_LOCK port3001 TIMEOUT 300)
add_dependencies(email_e2e_test quendra)
