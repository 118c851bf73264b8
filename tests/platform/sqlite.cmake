quendra_add_test(NAME sqlite_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sqlite_test.cpp
  LIBS quendra_sqlite
  TIMEOUT 60)
