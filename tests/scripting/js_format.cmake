# The script formatter, through Js_Sprintf in a bare engine context and its routines directly.
quenda_test(js_format_test ${CMAKE_CURRENT_LIST_DIR}/js_format_test.cpp LIBS quenda_host_scripting)
