# The console logic end to end in a private network namespace: acl_engine (mixlogic with a
# fixture that gives channels a source type) driven through fake_host, against fake_engine and
# fake_gpio.
add_executable(acl_engine ${CMAKE_CURRENT_LIST_DIR}/acl_engine.cpp)
target_link_libraries(acl_engine PRIVATE quenda_logic quenda_engine_web quenda_engine)
quenda_test(console_test ${CMAKE_CURRENT_LIST_DIR}/console_test.cpp LABELS threads NETNS)
add_dependencies(console_test acl_engine fake_host fake_engine fake_gpio)
