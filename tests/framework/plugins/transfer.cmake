# Signature checks, the updater, upload and download against loopback servers, and the save dialog.
find_package(ZLIB REQUIRED)
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
quendra_add_test(NAME minisign_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/minisign_test.cpp
  LIBS quendra_framework PkgConfig::HTTPLIB ZLIB::ZLIB OpenSSL::Crypto
  TIMEOUT 60)
quendra_add_test(NAME upload_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_test.cpp
  LIBS quendra_framework PkgConfig::HTTPLIB ZLIB::ZLIB OpenSSL::Crypto
  TIMEOUT 120)
quendra_add_test(NAME updater_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp
  LIBS quendra_framework PkgConfig::HTTPLIB ZLIB::ZLIB OpenSSL::Crypto
  TIMEOUT 120)
