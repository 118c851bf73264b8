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

# The save dialog needs a display: the test runs under its own Xvfb and session bus.
add_executable(dialog_test ${CMAKE_CURRENT_LIST_DIR}/dialog_test.cpp)
target_link_libraries(dialog_test PRIVATE quendra_framework GTest::gtest GTest::gtest_main)
add_test(NAME dialog_test COMMAND xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- $<TARGET_FILE:dialog_test>)
set_tests_properties(dialog_test PROPERTIES TIMEOUT 120 ENVIRONMENT "NO_AT_BRIDGE=1" LABELS gui)
