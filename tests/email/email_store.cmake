quendra_add_test(NAME email_parse_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/parse_test.cpp
  LIBS quendra_email_store
  TIMEOUT 120)
quendra_add_test(NAME email_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rules_test.cpp
  LIBS quendra_email_store
  TIMEOUT 60)
quendra_add_test(NAME email_cache_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache_test.cpp
  LIBS quendra_email_store
  TIMEOUT 120)
quendra_add_test(NAME email_secrets_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secrets_test.cpp
  LIBS quendra_email_store
  TIMEOUT 60)
quendra_add_test(NAME email_sync_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_test.cpp
  LIBS quendra_email
  TIMEOUT 120)
quendra_add_test(NAME email_commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
  LIBS quendra_email
  TIMEOUT 120)

quendra_add_test(NAME email_commit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/commit_test.cpp LIBS quendra_email)
