# The channel record, its messages and its simple attribute operations. The record test needs no
# engine; the others run the console object on transactions against the loopback peers of
# rpl_support.h (channel_support.h) and are threaded: the ThreadSanitizer pass runs them.
quenda_test(channel_record_test ${CMAKE_CURRENT_LIST_DIR}/channel_record_test.cpp
            LIBS quenda_logic)
quenda_test(channel_attr_test ${CMAKE_CURRENT_LIST_DIR}/channel_attr_test.cpp
            LIBS quenda_logic quenda_fake_host_core LABELS threads NETNS)
quenda_test(channel_msg_test ${CMAKE_CURRENT_LIST_DIR}/channel_msg_test.cpp
            LIBS quenda_logic quenda_fake_host_core LABELS threads NETNS)
