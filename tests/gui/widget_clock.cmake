# The analogue clock (cairo) and pan widgets on a small screen of the test's own, against golden
# images in tests/gui/golden (QUENDA_REGEN_GOLDEN=1 rewrites them).
quenda_test(widget_clock_test ${CMAKE_CURRENT_LIST_DIR}/widget_clock_test.cpp
            LIBS quenda_host_gui)
