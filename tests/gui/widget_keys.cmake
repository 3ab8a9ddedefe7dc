# The key, fader, knob, picture and frame widgets on a small screen of the test's own, with their
# notifications, arithmetic and golden images (tests/gui/golden/widget_keys_*.png).
quenda_test(widget_keys_test ${CMAKE_CURRENT_LIST_DIR}/widget_keys_test.cpp
            LIBS quenda_host_gui)
