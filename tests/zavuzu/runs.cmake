# The synchronisation and import runs on a headless application against the fake portal; they store
# the portal login in the fixed secret-store entries.
foreach(run sync import)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${run}_test.cpp)
    quendra_add_test(NAME zavuzu_${run}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/${run}_test.cpp
                     LIBS quendra_zavuzu zavuzu_fake_portal ${KEYUTILS_LIBRARY} RESOURCE_LOCK zavuzu_secret_entries
                     TIMEOUT 120)
  endif()
endforeach()
