# Level meters: scale mapping, lit and peak spans in all four directions, segment meters with their
# centre point, the pixels each update touches, repaint against updates, and two golden images.
quenda_test(widget_meter_test ${CMAKE_CURRENT_LIST_DIR}/widget_meter_test.cpp
            LIBS quenda_host_gui)
