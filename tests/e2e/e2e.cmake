# The harness that runs the real application under Xvfb, shared by every end-to-end test.
add_library(quendra_e2e_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/harness.cpp)
target_link_libraries(quendra_e2e_harness PUBLIC PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(quendra_e2e_harness PRIVATE QUENDRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUENDRA_BINARY_DIR="${CMAKE_BINARY_DIR}")

quendra_add_test(NAME shell_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_e2e_test.cpp
  LIBS quendra_e2e_harness RESOURCE_LOCK port3001 TIMEOUT 300)
add_dependencies(shell_e2e_test quendra)
