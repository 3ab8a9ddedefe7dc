# The surface back ends through the send sink, the host queue and the fader queue (no threads).
quenda_test(mod_api_test ${CMAKE_CURRENT_LIST_DIR}/mod_api_test.cpp LIBS quenda_host_modules)
