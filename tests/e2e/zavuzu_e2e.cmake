# The portal commands from the page of the real application; uses the fake portal of tests/zavuzu
# and the portal's fixed secret-store entries.
quendra_add_test(NAME zavuzu_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zavuzu_e2e_test.cpp
  LIBS quendra_e2e_harness zavuzu_fake_portal quendra_secret_store ${KEYUTILS_LIBRARY}
  RESOURCE_LOCK port3001 zavuzu_secret_entries TIMEOUT 300)
add_dependencies(zavuzu_e2e_test quendra)
