# Drawing primitives: pixel rules as tables, clipping against a per-pixel model, tiling and
# rotation against worked cases and a golden picture (tests/gui/golden/).
quenda_test(draw_test ${CMAKE_CURRENT_LIST_DIR}/draw_test.cpp LIBS quenda_host_gui)
