add_executable(shell_bench ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp)
target_link_libraries(shell_bench PRIVATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(shell_bench PRIVATE QUENDRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(shell_bench quendra)
# The bare baseline the shell's figures are set beside: WebKitGTK alone, no framework.
add_executable(bare_webkit ${CMAKE_CURRENT_LIST_DIR}/bare_webkit.cpp)
target_link_libraries(bare_webkit PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
set_target_properties(bare_webkit PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(shell_bench bare_webkit)
