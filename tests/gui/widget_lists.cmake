# Label and list widgets: the list's behaviour as tables (re-centring, sorted insertion, advancing
# the selection, the row cursor, redraw rules), texts cut without over-reading, and golden images
# (tests/gui/golden/widget_lists_*.png; QUENDA_REGEN_GOLDEN=1 rewrites them).
quenda_test(widget_lists_test ${CMAKE_CURRENT_LIST_DIR}/widget_lists_test.cpp
            LIBS quenda_host_gui)
