# Builds the product (everything but the tests, fuzzers and benchmarks) in a
# build tree of its own with precompiled headers and unity builds off: a source
# that compiles only through a header that the precompiled one or its unity
# batch brought in fails here.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DC=... -DCXX=... -DJOBS=N -P build_without_pch_or_unity.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_C_COMPILER=${C} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON
    -DZUN_UNITY_BUILD=OFF -DZUN_TESTS=OFF -DZUN_FUZZ=OFF -DZUN_BENCHMARKS=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR} -j ${JOBS})
