# Every case runs in a private network namespace of its own: the cases bind ports they first
# found free, which can race with other test programs running at the same time.
# Requests to the mixing engine and the logic ports, against raw peers on loopback (helper
# scaffolding in rpl_support.h). Threaded: the ThreadSanitizer pass runs them.
quenda_test(rpl_req_test ${CMAKE_CURRENT_LIST_DIR}/rpl_req_test.cpp
            LIBS quenda_logic quenda_fake_host_core LABELS threads NETNS)
quenda_test(logic_ports_test ${CMAKE_CURRENT_LIST_DIR}/logic_ports_test.cpp
            LIBS quenda_logic quenda_fake_host_core LABELS threads NETNS)
