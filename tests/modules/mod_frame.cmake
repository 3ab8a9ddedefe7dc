# The CAN frame layer: identifiers and the receive filter, the send path with its protocol-log
# lines (read from the protocol log on an ephemeral loopback port), and the frame threads
# between a loopback CAN interface and the module ring.
quenda_test(mod_frame_test ${CMAKE_CURRENT_LIST_DIR}/mod_frame_test.cpp
            LIBS quenda_host_modules LABELS threads)
