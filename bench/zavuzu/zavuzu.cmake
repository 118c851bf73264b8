add_executable(zavuzu_portal_bench ${CMAKE_CURRENT_LIST_DIR}/portal_bench.cpp)
target_link_libraries(zavuzu_portal_bench PRIVATE quendra_zavuzu_core zavuzu_fake_portal PkgConfig::CURL)
target_compile_definitions(zavuzu_portal_bench PRIVATE QUENDRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

add_executable(zavuzu_readers_bench ${CMAKE_CURRENT_LIST_DIR}/readers_bench.cpp)
target_link_libraries(zavuzu_readers_bench PRIVATE quendra_zavuzu_core PkgConfig::GUMBO)
