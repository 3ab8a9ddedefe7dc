# The module manager: the step functions driven by hand (send sink, host queue, kept log), and
# the threads of Mod_Init against a loopback CAN interface on an ephemeral port.
quenda_test(mod_manager_test ${CMAKE_CURRENT_LIST_DIR}/mod_manager_test.cpp
            LIBS quenda_host_modules LABELS threads)
