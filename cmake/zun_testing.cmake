# One-line helpers for tests.
#   zun_add_gtest(NAME SOURCES ... [DEPS ...] [OWN_FLAGS])
#       a GoogleTest executable registered with ctest. Its sources take
#       GoogleTest and GoogleMock from one precompiled header that all tests
#       share, unless OWN_FLAGS: a test whose language options differ from the
#       others' (-fno-builtin, say) cannot load it.
find_package(GTest REQUIRED)
include(GoogleTest)

function(zun_add_gtest NAME)
  cmake_parse_arguments(ARG "OWN_FLAGS" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${NAME} ${ARG_SOURCES})
  target_link_libraries(${NAME} PRIVATE GTest::gtest_main GTest::gmock ${ARG_DEPS})
  zun_host_target(${NAME})
  if(NOT ARG_OWN_FLAGS)
    _zun_gtest_precompiled_header()
    target_precompile_headers(${NAME} REUSE_FROM zun_gtest_pch)
  endif()
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# The two headers cost each test source about two seconds of parsing; compiled
# once here, with the flags every test has (the sanitizers' included).
function(_zun_gtest_precompiled_header)
  if(TARGET zun_gtest_pch)
    return()
  endif()
  # An executable as the tests are: its code must be position-independent alike.
  set(source ${CMAKE_BINARY_DIR}/zun_gtest_pch.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// GoogleTest's precompiled header is built for this empty test.\n")
  endif()
  add_executable(zun_gtest_pch ${source})
  target_link_libraries(zun_gtest_pch PRIVATE GTest::gtest_main GTest::gmock)
  target_precompile_headers(zun_gtest_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  zun_host_target(zun_gtest_pch)
endfunction()

# Python tests run through this, as `python3 -m unittest -v` would, so that a
# test that skips shows as skipped (exit 77) rather than passed: register them
# with SKIP_RETURN_CODE 77.
set(ZUN_PYTHON_UNITTEST ${CMAKE_CURRENT_LIST_DIR}/../tests/run_unittest.py)

# zun_add_fuzz_test(TARGET SEEDS DIR [ARGS ...])
#   registers TARGET (a libFuzzer executable) as the ctest TARGET: a fixed
#   number of inputs from the seed corpus DIR, the same work on every run.
#   Time-bounded fuzzing into a corpus kept in the build tree is the target
#   fuzz_TARGET (and `fuzz` for all of them), run by hand.
set(ZUN_FUZZ_RUNS 100000 CACHE STRING "Inputs each fuzz test runs under ctest")
set(ZUN_FUZZ_SECONDS 300 CACHE STRING "Seconds each fuzz_ target fuzzes for")
function(zun_add_fuzz_test TARGET)
  cmake_parse_arguments(ARG "" "SEEDS" "ARGS" ${ARGN})
  set(artifacts -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_)
  add_test(NAME ${TARGET}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${TARGET}> -DRUNS=${ZUN_FUZZ_RUNS}
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_test_corpus -DSEEDS=${ARG_SEEDS}
            "-DARGS=${ARG_ARGS};${artifacts}" -P ${ZUN_FUZZ_RUN_SCRIPT})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_corpus)
  add_custom_target(fuzz_${TARGET}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${corpus}
    COMMAND $<TARGET_FILE:${TARGET}> -max_total_time=${ZUN_FUZZ_SECONDS} ${ARG_ARGS} ${artifacts} ${corpus} ${ARG_SEEDS}
    USES_TERMINAL)
  if(NOT TARGET fuzz)
    add_custom_target(fuzz)
  endif()
  add_dependencies(fuzz fuzz_${TARGET})
endfunction()
set(ZUN_FUZZ_RUN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/zun_fuzz_run.cmake)
