# Uploads, downloads, the dialog page script and the signed self-update from the page of the real application.
quendra_add_test(NAME transfer_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_e2e_test.cpp
  LIBS quendra_e2e_harness OpenSSL::Crypto RESOURCE_LOCK port3001 TIMEOUT 300)
add_dependencies(transfer_e2e_test quendra)
