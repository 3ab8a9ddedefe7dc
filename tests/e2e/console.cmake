# The console end to end: deckhost with the default surface scripts, mixlogic, fakecan and
# fake_engine, each case in a private network namespace.
quenda_test(console_e2e_test ${CMAKE_CURRENT_LIST_DIR}/console_test.cpp
            LIBS quenda_host_gui LABELS threads NETNS)
add_dependencies(console_e2e_test deckhost mixlogic fakecan fake_engine quenda_scripts)
