# Tagged messages as script objects, in a bare engine context.
quenda_test(js_cmsg_test ${CMAKE_CURRENT_LIST_DIR}/js_cmsg_test.cpp LIBS quenda_host_scripting)
