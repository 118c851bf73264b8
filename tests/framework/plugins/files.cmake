# Scope matcher and the fs, opener, store, os and process plug-ins, on real files in a temporary home.
quendra_add_test(NAME scope_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scope_test.cpp
  LIBS quendra_framework
  TIMEOUT 60)
