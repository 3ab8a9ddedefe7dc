# CAN over TCP: the server thread and its client threads against raw loopback clients on an
# ephemeral port.
quenda_test(tcpcan_test ${CMAKE_CURRENT_LIST_DIR}/tcpcan_test.cpp
            LIBS quenda_host_modules LABELS threads)
