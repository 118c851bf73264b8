quendra_add_test(NAME email_graph_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/graph_test.cpp
  LIBS quendra_email_graph quendra_fake_microsoft
  TIMEOUT 120)
quendra_add_test(NAME email_ms_signin_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ms_signin_test.cpp
  LIBS quendra_email quendra_fake_microsoft
  TIMEOUT 120)
quendra_add_test(NAME email_graph_mailbox_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/graph_mailbox_test.cpp
  LIBS quendra_email quendra_fake_microsoft
  TIMEOUT 120)
quendra_add_test(NAME email_graph_connections_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/graph_connections_test.cpp
  LIBS quendra_email quendra_fake_microsoft
  TIMEOUT 120)
quendra_add_test(NAME email_graph_sync_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/graph_sync_test.cpp
  LIBS quendra_email quendra_fake_microsoft
  TIMEOUT 300)
quendra_add_test(NAME email_graph_history_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/graph_history_test.cpp
  LIBS quendra_email quendra_fake_microsoft
  TIMEOUT 600)
quendra_add_test(NAME email_graph_kill_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/graph_kill_test.cpp
  LIBS quendra_email quendra_fake_microsoft PkgConfig::SQLITE
  TIMEOUT 300)
