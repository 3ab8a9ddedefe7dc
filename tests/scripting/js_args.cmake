# Argument conversion of natives and the text makers, in a bare engine context.
quenda_test(js_args_test ${CMAKE_CURRENT_LIST_DIR}/js_args_test.cpp LIBS quenda_host_scripting)
