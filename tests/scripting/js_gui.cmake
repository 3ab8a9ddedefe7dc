# The gui object and the window objects on the real script host: js_gui_test over a screen image
# of the test's own (no host window); js_gui_screen_test builds a whole surface from a script on
# the offscreen back end and drives it with input events through the host window's pump.
quenda_test(js_gui_test ${CMAKE_CURRENT_LIST_DIR}/js_gui_test.cpp LIBS quenda_host_scripting)
quenda_test(js_gui_screen_test ${CMAKE_CURRENT_LIST_DIR}/js_gui_screen_test.cpp
            LIBS quenda_host_scripting)
