# Parsing, storing and listing figures of the e-mail store.
add_executable(email_bench ${CMAKE_CURRENT_LIST_DIR}/email_bench.cpp)
target_link_libraries(email_bench PRIVATE quendra_email)
target_compile_definitions(email_bench PRIVATE QUENDRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
