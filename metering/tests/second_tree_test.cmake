# Builds molten_ka in a second build tree of the same checkout, of another build
# type and with all its code metered per block, and checks that both modules
# charge the same fuel and signature for every short text and for help.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DC=... -DCXX=... -DREPORT=... -DFIRST=... -P second_tree_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${C} -DCMAKE_CXX_COMPILER=${CXX} -DZUN_TESTS=OFF -DZUN_FUZZ=OFF -DZUN_BENCHMARKS=OFF
    -DZUN_METERING_MODE=per-block)
run(${CMAKE_COMMAND} --build ${WORK_DIR} --target molten_ka)
run(${REPORT} ${FIRST})
set(first "${output}")
run(${REPORT} ${WORK_DIR}/algorithms/libmolten_ka.so)
message(STATUS "first tree:\n${first}second tree:\n${output}")
if(NOT first STREQUAL output)
  message(FATAL_ERROR "the two build trees meter molten_ka differently")
endif()
