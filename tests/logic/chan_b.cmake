# Channel switching, preview and the fader path, against peers on loopback (scaffolding in
# chan_b_support.h). Each case runs on a console object of its own. Threaded: the ThreadSanitizer pass runs them.
quenda_test(channel_switch_test ${CMAKE_CURRENT_LIST_DIR}/channel_switch_test.cpp
            LIBS quenda_logic quenda_fake_host_core LABELS threads NETNS)
quenda_test(channel_fader_test ${CMAKE_CURRENT_LIST_DIR}/channel_fader_test.cpp
            LIBS quenda_logic quenda_fake_host_core LABELS threads NETNS)
