# The script object `log`, in a bare engine context with the log captured.
quenda_test(js_log_test ${CMAKE_CURRENT_LIST_DIR}/js_log_test.cpp LIBS quenda_host_scripting)
