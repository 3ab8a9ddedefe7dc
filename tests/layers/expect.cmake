# Runs COMMAND (a ;-list) and passes only when its exit code is EXIT and its output (stdout and
# stderr together) matches every regular expression in EXPECT (a ;-list).
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL EXIT)
  message(FATAL_ERROR "exit ${rc}, expected ${EXIT}; output:\n${out}")
endif()
foreach(re IN LISTS EXPECT)
  if(NOT out MATCHES "${re}")
    message(FATAL_ERROR "output lacks /${re}/:\n${out}")
  endif()
endforeach()
