# Every C and C++ file in the checkout is formatted as its .clang-format says.
#   cmake -DSOURCE_DIR=... -DCLANG_FORMAT=... -P source_formatting.cmake
execute_process(COMMAND git ls-files -- *.c *.h *.cpp *.hpp WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE files RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "git ls-files failed in ${SOURCE_DIR}")
endif()
string(REPLACE "\n" ";" files "${files}")
list(FILTER files EXCLUDE REGEX "^$")
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files} WORKING_DIRECTORY ${SOURCE_DIR}
                RESULT_VARIABLE formatted)
if(NOT formatted EQUAL 0)
  message(FATAL_ERROR "files above are not formatted; run: git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | xargs ${CLANG_FORMAT} -i")
endif()
