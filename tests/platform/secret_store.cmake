quendra_add_test(NAME secret_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secret_store_test.cpp
  LIBS quendra_secret_store
  TIMEOUT 60)
