# The engine link: frames, the message walk and the receive handler (no threads of the link);
# the TCP link against an engine of the tests' own on 127.0.0.1; the local link with link_child
# standing in for mixlogic; and the real mixlogic with fake_engine in a private network (it
# binds the engine's fixed ports and joins its groups).
quenda_test(comm_frame_test comm_frame_test.cpp comm_parse_test.cpp LIBS quenda_host_runtime
            LABELS threads)
quenda_test(comm_tcp_test comm_tcp_test.cpp LIBS quenda_host_runtime LABELS threads)
quenda_test(comm_pipe_test comm_pipe_test.cpp LIBS quenda_host_runtime LABELS threads)
add_dependencies(comm_pipe_test link_child)
quenda_test(comm_engine_test comm_engine_test.cpp LIBS quenda_host_runtime LABELS threads NETNS)
add_dependencies(comm_engine_test mixlogic fake_engine)
