# Lists the cases of the test program PROGRAM as the build does after each
# link, where no session set XDG_RUNTIME_DIR, with every Qt warning fatal:
# a warning there (an object connected before the application exists, a
# runtime folder shared with other programs) fails the check.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_RUNTIME_DIR QT_FATAL_WARNINGS=1
          ${PROGRAM} --gtest_list_tests
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests ended with ${rc}:\n${err}")
endif()
