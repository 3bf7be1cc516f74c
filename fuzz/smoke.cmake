# One short run of a fuzzer on its seed corpus, as a test: a fresh scratch
# corpus each time (the seeds stay as made), crash files beside it.
# cmake -DFUZZER=program -DSEEDS=folder -DWORK=folder -DSECONDS=n -P smoke.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus")
execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -timeout=25 -print_final_stats=1
          "-artifact_prefix=${WORK}/" "${WORK}/corpus" "${SEEDS}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} stopped with ${result}; its input is in ${WORK}")
endif()
