# Checks that PROGRAM prints its usage on stdout and ends with status 0 when
# asked for help, and still ends with status 2 on wrong usage. Run as:
#   cmake -DPROGRAM=<path> -P check_help.cmake

# Runs PROGRAM with ARGN and checks its status and what it printed where.
function(expect_run status stream)
  execute_process(COMMAND ${PROGRAM} ${ARGN} RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
  if(NOT rc STREQUAL "${status}")
    message(FATAL_ERROR "${PROGRAM} ${ARGN}: status ${rc}, not ${status}\n${err}")
  endif()
  if(stream STREQUAL "stdout")
    set(text "${out}")
  else()
    set(text "${err}")
  endif()
  if(NOT text MATCHES "usage: vx-phone pair ")
    message(FATAL_ERROR "${PROGRAM} ${ARGN}: no usage on ${stream}")
  endif()
endfunction()

foreach(args "--help" "-h" "pair;--help" "connect;--name;N;-h")
  expect_run(0 stdout ${args})
endforeach()
expect_run(2 stderr)
expect_run(2 stderr "--helpme")
