# System log and protocol log tests. Both run on loopback only: the protocol log listens on an
# ephemeral port through ProtoLog_InitOn, syslog goes to a UDP sink on 127.0.0.1.
quenda_test(log_syslog_test ${CMAKE_CURRENT_LIST_DIR}/log_syslog_test.cpp
            LIBS quenda_host_runtime LABELS threads)
quenda_test(log_protolog_test ${CMAKE_CURRENT_LIST_DIR}/log_protolog_test.cpp
            LIBS quenda_host_runtime LABELS threads)
quenda_test(engine_log_test ${CMAKE_CURRENT_LIST_DIR}/engine_log_test.cpp LIBS quenda_host_runtime)
