# The equaliser curve widget: filter design, warp table, spline and the fading line, on a small
# screen of the test's own, against golden images (QUENDA_REGEN_GOLDEN=1 rewrites them).
quenda_test(widget_eq_test ${CMAKE_CURRENT_LIST_DIR}/widget_eq_test.cpp
            LIBS quenda_host_gui)
