find_package(ZLIB REQUIRED)
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
quendra_add_test(NAME platform_http_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
                 LIBS quendra_http PkgConfig::HTTPLIB ZLIB::ZLIB TIMEOUT 120)
quendra_add_test(NAME platform_http_helpers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_helpers_test.cpp
                 LIBS quendra_http)
quendra_add_test(NAME platform_http_pool_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_pool_test.cpp
                 LIBS quendra_http PkgConfig::HTTPLIB TIMEOUT 120)
