# Module output encoders and display text fields, seen through the send sink.
quenda_test(mod_output_test ${CMAKE_CURRENT_LIST_DIR}/mod_output_test.cpp LIBS quenda_host_modules)
