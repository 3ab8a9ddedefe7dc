# Settings (configuration variables) tests. The file tests run the thread "Config saver".
quenda_test(cfg_vars_test ${CMAKE_CURRENT_LIST_DIR}/cfg_vars_test.cpp
            LIBS quenda_host_runtime LABELS threads)
quenda_test(cfg_file_test ${CMAKE_CURRENT_LIST_DIR}/cfg_file_test.cpp
            LIBS quenda_host_runtime LABELS threads)
quenda_test(cfg_backup_test ${CMAKE_CURRENT_LIST_DIR}/cfg_backup_test.cpp
            LIBS quenda_host_runtime LABELS threads)
