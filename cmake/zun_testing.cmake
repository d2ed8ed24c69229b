# One-line helpers for tests.
#   zun_add_gtest(NAME SOURCES ... [DEPS ...])  a GoogleTest executable registered with ctest
find_package(GTest REQUIRED)
include(GoogleTest)

function(zun_add_gtest NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${NAME} ${ARG_SOURCES})
  target_link_libraries(${NAME} PRIVATE GTest::gtest_main GTest::gmock ${ARG_DEPS})
  zun_host_target(${NAME})
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
