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
