# Main-loop tests: the dispatch table alone, then Host_Main run for real (its start steps may
# open the protocol log's fixed port, hence a private network namespace each), and the deckhost
# program end to end.
quenda_test(main_dispatch_test ${CMAKE_CURRENT_LIST_DIR}/main_dispatch_test.cpp
            LIBS quenda_host_runtime)
quenda_test(main_loop_test ${CMAKE_CURRENT_LIST_DIR}/main_loop_test.cpp
            LIBS quenda_host_runtime LABELS threads NETNS)
quenda_test(main_fader_test ${CMAKE_CURRENT_LIST_DIR}/main_fader_test.cpp
            LIBS quenda_host_runtime LABELS threads NETNS)
quenda_test(main_entry_test ${CMAKE_CURRENT_LIST_DIR}/main_entry_test.cpp LABELS threads NETNS)
add_dependencies(main_entry_test deckhost)
