# The host window back ends. gui_win_test builds gui_win.cpp with stand-ins for the window
# tree's input calls, so it sees each call the back end makes (offscreen, no display needed).
if(NOT TARGET PkgConfig::SDL2)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
endif()
quenda_test(gui_win_test ${CMAKE_CURRENT_LIST_DIR}/gui_win_test.cpp
            ${PROJECT_SOURCE_DIR}/host/gui/gui_win.cpp
            LIBS quenda_host_runtime PkgConfig::SDL2)
# The SDL back end under a private Xvfb display: gui_xvfb_app is a small surface (real window
# tree, three coloured windows); the test drives it with xdotool and captures it with xwd.
add_executable(gui_xvfb_app ${CMAKE_CURRENT_LIST_DIR}/gui_xvfb_app.cpp)
target_link_libraries(gui_xvfb_app PRIVATE quenda_host_gui)
quenda_test(gui_xvfb_test ${CMAKE_CURRENT_LIST_DIR}/gui_xvfb_test.cpp)
add_dependencies(gui_xvfb_test gui_xvfb_app)
