if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
add_library(zavuzu_fake_portal STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_portal.cpp)
target_link_libraries(zavuzu_fake_portal PUBLIC PkgConfig::HTTPLIB Threads::Threads)
target_compile_definitions(zavuzu_fake_portal PRIVATE QUENDRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

quendra_add_test(NAME zavuzu_html_helpers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/html_helpers_test.cpp
                 LIBS quendra_zavuzu_core zavuzu_fake_portal)
quendra_add_test(NAME zavuzu_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
                 LIBS quendra_zavuzu_core zavuzu_fake_portal TIMEOUT 120)
# These touch the portal's fixed secret-store entries, which the store also links into the uid's
# persistent keyring: they must not run at the same time as each other.
quendra_add_test(NAME zavuzu_secrets_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/secrets_test.cpp
                 LIBS quendra_zavuzu_core ${KEYUTILS_LIBRARY} RESOURCE_LOCK zavuzu_secret_entries TIMEOUT 60)
quendra_add_test(NAME zavuzu_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
                 LIBS quendra_zavuzu_core zavuzu_fake_portal ${KEYUTILS_LIBRARY} RESOURCE_LOCK zavuzu_secret_entries
                 TIMEOUT 120)
quendra_add_test(NAME zavuzu_commands_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
                 LIBS quendra_zavuzu_core zavuzu_fake_portal ${KEYUTILS_LIBRARY} RESOURCE_LOCK zavuzu_secret_entries
                 TIMEOUT 120)
