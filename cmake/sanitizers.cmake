# Sanitizer and fuzzing builds.
#
#   -DQUENDRA_SANITIZE=address,undefined   AddressSanitizer (with LeakSanitizer) and UBSan
#   -DQUENDRA_SANITIZE=thread              ThreadSanitizer
#   -DQUENDRA_FUZZ=ON                      the libFuzzer harnesses of fuzz/ (clang only)
#
# The flags are set per directory, so every target of the tree gets them. A target that must stay
# uninstrumented (code loaded into a process that is not built with the sanitizers, such as a web
# process extension) opts out with quendra_without_sanitizers(<target>); it must then link no
# library of this tree, since those are instrumented.
set(QUENDRA_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread (empty: none)")
option(QUENDRA_FUZZ "Build the libFuzzer harnesses in fuzz/ (needs clang)" OFF)

set(QUENDRA_INSTRUMENT_FLAGS "")
if(QUENDRA_SANITIZE)
  list(APPEND QUENDRA_INSTRUMENT_FLAGS -fsanitize=${QUENDRA_SANITIZE} -fno-omit-frame-pointer)
  if(QUENDRA_SANITIZE MATCHES "undefined")
    # A finding fails the test instead of scrolling past in its output.
    list(APPEND QUENDRA_INSTRUMENT_FLAGS -fno-sanitize-recover=undefined)
  endif()
endif()
if(QUENDRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUENDRA_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  # Coverage for the fuzzer over the whole tree; the harnesses link libFuzzer's main themselves.
  list(APPEND QUENDRA_INSTRUMENT_FLAGS -fsanitize=fuzzer-no-link)
endif()
if(QUENDRA_INSTRUMENT_FLAGS)
  add_compile_options(${QUENDRA_INSTRUMENT_FLAGS})
  add_link_options(${QUENDRA_INSTRUMENT_FLAGS})
  # How much slower instrumented code runs: tests that bound a running time scale the bound by it.
  if(QUENDRA_SANITIZE MATCHES "thread")
    add_compile_definitions(QUENDRA_TIME_SCALE=10)
  else()
    add_compile_definitions(QUENDRA_TIME_SCALE=4)
  endif()
endif()

function(quendra_without_sanitizers target)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(REMOVE_ITEM options ${QUENDRA_INSTRUMENT_FLAGS})
      set_property(TARGET ${target} PROPERTY ${property} ${options})
    endif()
  endforeach()
endfunction()
