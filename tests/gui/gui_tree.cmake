# The window tree: handles, messages, input routing, painting by rectangles on a small screen of
# the test's own; and its two web pages served on 127.0.0.1 (an ephemeral port).
quenda_test(gui_tree_test ${CMAKE_CURRENT_LIST_DIR}/gui_tree_test.cpp
            LIBS quenda_host_gui)
quenda_test(gui_tree_pages_test ${CMAKE_CURRENT_LIST_DIR}/gui_tree_pages_test.cpp
            LIBS quenda_host_gui LABELS threads)
