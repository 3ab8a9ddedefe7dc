# The log pages and the syslog settings pages, served on 127.0.0.1 with an ephemeral port.
quenda_test(log_pages_test ${CMAKE_CURRENT_LIST_DIR}/log_pages_test.cpp
            LIBS quenda_host_web LABELS threads)
