# The readers of the portal's case pages, against tables of small pages and the fake portal.
foreach(reader processos detail parties historico notifications)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${reader}_test.cpp)
    quendra_add_test(NAME zavuzu_${reader}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/${reader}_test.cpp
                     LIBS quendra_zavuzu_core zavuzu_fake_portal TIMEOUT 120)
  endif()
endforeach()
