# Label and list window objects on the running script host over a screen image of the test's own.
# The widgets' message entry points are wrapped at link time (by their mangled names), so the test
# sees every message the binding sends before the real widget handles it; a change of their
# signatures leaves the __real_ symbols unresolved and fails the link instead of the test.
quenda_test(js_gui_text_test ${CMAKE_CURRENT_LIST_DIR}/js_gui_text_test.cpp
            LIBS quenda_host_scripting)
target_link_options(js_gui_text_test PRIVATE
                    -Wl,--wrap=_Z13GuiLabel_SendjjjjPKc -Wl,--wrap=_Z12GuiList_SendjjjjPv)
