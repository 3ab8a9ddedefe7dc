# The page layer of the web server: page table, logins, navigation and frame, static files,
# served by the server thread on 127.0.0.1 with an ephemeral port. In a private network
# namespace: the /acl cases rely on nothing listening on the engine's web ports.
quenda_test(http_pages_test ${CMAKE_CURRENT_LIST_DIR}/http_pages_test.cpp
            LIBS quenda_host_web LABELS threads NETNS)
