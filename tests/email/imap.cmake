quendra_add_test(NAME email_imap_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/imap_test.cpp ${CMAKE_CURRENT_LIST_DIR}/dovecot_fixture.cpp
  LIBS quendra_email
  RESOURCE_LOCK dovecot
  TIMEOUT 120)

quendra_add_test(NAME email_mailbox_sync_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mailbox_sync_test.cpp ${CMAKE_CURRENT_LIST_DIR}/dovecot_fixture.cpp
  LIBS quendra_email
  TIMEOUT 240)

quendra_add_test(NAME email_sync_kill_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_kill_test.cpp ${CMAKE_CURRENT_LIST_DIR}/dovecot_fixture.cpp
  LIBS quendra_email PkgConfig::SQLITE
  TIMEOUT 300)

quendra_add_test(NAME email_removed_mailbox_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/removed_mailbox_test.cpp
  LIBS quendra_email quendra_fake_microsoft
  TIMEOUT 120)
