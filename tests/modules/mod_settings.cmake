# Settings, config/channels.cfg and capture mode in a data folder of the test's own. The settings
# run their thread "Config saver".
quenda_test(mod_settings_test ${CMAKE_CURRENT_LIST_DIR}/mod_settings_test.cpp LIBS quenda_host_modules
            LABELS threads)
