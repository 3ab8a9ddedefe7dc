# Scripts against the real mixlogic over the local engine link, with the test's thread as the
# window thread (the link runs its reader thread). mixlogic binds its fixed ports, so every case
# runs in a private network.
quenda_test(js_engine_link_test ${CMAKE_CURRENT_LIST_DIR}/js_engine_link_test.cpp
            LIBS quenda_host_scripting LABELS threads NETNS)
add_dependencies(js_engine_link_test mixlogic)
