# Scope check cost and 50 MB file throughput through the bridge (run under xvfb-run).
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
add_executable(files_bench ${CMAKE_CURRENT_LIST_DIR}/files_bench.cpp)
target_link_libraries(files_bench PRIVATE quendra_framework PkgConfig::HTTPLIB)
target_compile_definitions(files_bench PRIVATE QUENDRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
