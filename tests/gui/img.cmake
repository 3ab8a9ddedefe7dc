# Images: PNG fixtures of every colour type (tests/gui/fixtures, made by
# make_png_fixtures.py there), damaged and oversized files, PNG and JPEG writing, the "*name"
# rule, the cache and colour texts. Files go to a scratch folder of the test's own.
quenda_test(img_test ${CMAKE_CURRENT_LIST_DIR}/img_test.cpp LIBS quenda_host_gui)
