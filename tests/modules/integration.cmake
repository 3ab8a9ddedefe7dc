# deckhost end to end with its control modules: the real program in a scratch data folder, a
# test script, fakecan as the CAN interface with modules, and a stand-in engine that records
# what reaches it over the engine link. Each case in a private network namespace.
add_executable(engine_recorder ${CMAKE_CURRENT_LIST_DIR}/engine_recorder.cpp)
quenda_test(surface_integration_test ${CMAKE_CURRENT_LIST_DIR}/integration_test.cpp
            LABELS threads NETNS)
add_dependencies(surface_integration_test deckhost fakecan engine_recorder)
