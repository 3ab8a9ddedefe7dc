# Module input routing and the fader law, read back from the host queue and the fader queue.
quenda_test(mod_input_test ${CMAKE_CURRENT_LIST_DIR}/mod_input_test.cpp LIBS quenda_host_modules)
