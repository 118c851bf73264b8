# The fake Microsoft identity platform and Graph, shared by the e-mail tests, the end-to-end test
# and the benchmark.
add_library(quendra_fake_microsoft STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_microsoft.cpp)
target_link_libraries(quendra_fake_microsoft PUBLIC PkgConfig::HTTPLIB quendra_http nlohmann_json::nlohmann_json
  OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(quendra_fake_microsoft PUBLIC QUENDRA_BINARY_DIR="${CMAKE_BINARY_DIR}")

# The stand-in browser that the end-to-end test registers as the default https handler.
add_executable(quendra_fake_browser ${CMAKE_CURRENT_LIST_DIR}/fake_browser_main.cpp)
target_link_libraries(quendra_fake_browser PRIVATE quendra_fake_microsoft)
