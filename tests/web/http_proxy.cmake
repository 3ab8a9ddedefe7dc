# The /acl proxy: deckhost's web server on 127.0.0.1 forwarding to stub engine services on
# ephemeral loopback ports.
quenda_test(http_proxy_test ${CMAKE_CURRENT_LIST_DIR}/http_proxy_test.cpp
            LIBS quenda_host_web LABELS threads)
