# Signature checks, the updater, upload and download against loopback servers, and the save dialog.
quendra_add_test(NAME minisign_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/minisign_test.cpp
  LIBS quendra_framework
  TIMEOUT 60)
quendra_add_test(NAME upload_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_test.cpp
  LIBS quendra_framework OpenSSL::Crypto
  TIMEOUT 120)
