# The web-password section of the setup pages and its form handler, served on 127.0.0.1 with an
# ephemeral port against an access file in a scratch data folder.
quenda_test(setup_pages_test ${CMAKE_CURRENT_LIST_DIR}/setup_pages_test.cpp
            LIBS quenda_host_web LABELS threads)
