quendra_add_test(NAME email_parse_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/parse_test.cpp
  LIBS quendra_email_store
  TIMEOUT 120)
