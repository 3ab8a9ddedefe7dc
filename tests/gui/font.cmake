# Bitmap fonts: file checks, cache, line widths, text drawing against a hand-made font and a golden
# image, and the fonts the build generates from DejaVu (so the test waits for them).
quenda_test(font_test ${CMAKE_CURRENT_LIST_DIR}/font_test.cpp LIBS quenda_host_gui)
if(TARGET quenda_fonts)
  add_dependencies(font_test quenda_fonts)
endif()
