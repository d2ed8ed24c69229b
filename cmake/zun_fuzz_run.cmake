# Runs one libFuzzer target for a fixed number of inputs from a fresh working
# corpus (so what a test covers depends neither on the machine's load nor on
# earlier runs), then removes the corpus. Run by ctest; see zun_add_fuzz_test.
#   cmake -DFUZZER=PATH -DWORK=DIR -DRUNS=N -DARGS=a;b;c -P zun_fuzz_run.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${FUZZER} -runs=${RUNS} -seed=1 ${ARGS} ${WORK} ${SEEDS} RESULT_VARIABLE status)
file(REMOVE_RECURSE ${WORK})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} ended with ${status}")
endif()
