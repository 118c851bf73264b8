quendra_add_test(NAME base_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp LIBS quendra_base)
quendra_add_test(NAME base_base64_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/base64_test.cpp LIBS quendra_base PkgConfig::GMIME)
quendra_add_test(NAME base_system_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_test.cpp LIBS quendra_base Threads::Threads)
