# The script object `mod` on a bare context over the real surface back ends, with the module
# command frames captured by the send sink (no bus, no threads).
quenda_test(js_mod_test ${CMAKE_CURRENT_LIST_DIR}/js_mod_test.cpp LIBS quenda_host_scripting)
