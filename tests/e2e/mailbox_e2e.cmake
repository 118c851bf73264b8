# An IMAP mailbox from the page of the real application, against a dovecot of its own.
quendra_add_test(NAME mailbox_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mailbox_e2e_test.cpp ${CMAKE_SOURCE_DIR}/tests/email/dovecot_fixture.cpp
  LIBS quendra_e2e_harness quendra_email quendra_secret_store ${KEYUTILS_LIBRARY}
  RESOURCE_LOCK port3001 TIMEOUT 300)
add_dependencies(mailbox_e2e_test quendra)
