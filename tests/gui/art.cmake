# The surface's artwork as the build draws it (tools/mkart into bin/images): sizes, cell grids and
# the looks the widgets select, loaded through the surface's own PNG loader. The test waits for
# the images.
quenda_test(art_test ${CMAKE_CURRENT_LIST_DIR}/art_test.cpp LIBS quenda_host_gui)
if(TARGET quenda_images)
  add_dependencies(art_test quenda_images)
endif()
