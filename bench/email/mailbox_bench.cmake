# IMAP synchronisation figures against a local dovecot, with their baselines.
add_executable(mailbox_bench ${CMAKE_CURRENT_LIST_DIR}/mailbox_bench.cpp ${CMAKE_SOURCE_DIR}/tests/email/dovecot_fixture.cpp)
target_link_libraries(mailbox_bench PRIVATE quendra_email ${KEYUTILS_LIBRARY})
target_compile_definitions(mailbox_bench PRIVATE QUENDRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUENDRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
