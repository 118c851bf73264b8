# Requests and CPU per message of a Microsoft 365 synchronisation, and the sign-in's CPU, against
# the fake Microsoft services.
add_executable(graph_bench ${CMAKE_CURRENT_LIST_DIR}/graph_bench.cpp)
target_link_libraries(graph_bench PRIVATE quendra_email quendra_fake_microsoft PkgConfig::CURL)
