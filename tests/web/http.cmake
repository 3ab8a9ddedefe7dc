# The web server core: the request reader and writers over a socket pair, and the server thread
# on 127.0.0.1 with an ephemeral port driven by a raw socket client.
quenda_test(http_request_test ${CMAKE_CURRENT_LIST_DIR}/http_request_test.cpp
            LIBS quenda_host_web)
quenda_test(http_server_test ${CMAKE_CURRENT_LIST_DIR}/http_server_test.cpp
            LIBS quenda_host_web LABELS threads)
