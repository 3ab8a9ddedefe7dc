# Surface records and activation, through the send sink (no bus, no threads).
quenda_test(mod_records_test ${CMAKE_CURRENT_LIST_DIR}/mod_records_test.cpp LIBS quenda_host_modules)
