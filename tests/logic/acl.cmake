# The console object and its dispatcher, a console built afresh for each case, against the raw
# engine, device and host peers of rpl_support.h (acl_support.h). Threaded: the ThreadSanitizer
# pass runs them.
quenda_test(acl_test ${CMAKE_CURRENT_LIST_DIR}/acl_test.cpp
            LIBS quenda_logic quenda_fake_host_core LABELS threads NETNS)
quenda_test(acl_dispatch_test ${CMAKE_CURRENT_LIST_DIR}/acl_dispatch_test.cpp
            LIBS quenda_logic quenda_fake_host_core LABELS threads NETNS)
