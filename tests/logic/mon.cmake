# The monitors: request and read handlers, gain writes, debug cells (mon_handler_test), the mute,
# dim and warning-light rules and the display texts (mon_rules_test), against an echoing engine
# peer on loopback (mon_support.h). Threaded: the ThreadSanitizer pass runs them.
quenda_test(mon_handler_test ${CMAKE_CURRENT_LIST_DIR}/mon_handler_test.cpp
            LIBS quenda_logic quenda_engine_web quenda_fake_host_core LABELS threads NETNS)
quenda_test(mon_rules_test ${CMAKE_CURRENT_LIST_DIR}/mon_rules_test.cpp
            LIBS quenda_logic quenda_fake_host_core LABELS threads NETNS)
