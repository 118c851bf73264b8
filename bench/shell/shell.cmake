add_executable(shell_bench ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp)
target_link_libraries(shell_bench PRIVATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(shell_bench PRIVATE QUENDRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(shell_bench quendra)
