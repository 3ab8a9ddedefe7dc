# deckhost's static web files as the build installs them: the copy in bin/webfiles, served by the
# real server on 127.0.0.1 with an ephemeral port and checked against what the frame and the log
# pages name. The copy rule lives with the files (webfiles/CMakeLists.txt).
quenda_test(webfiles_test ${CMAKE_CURRENT_LIST_DIR}/webfiles_test.cpp
            LIBS quenda_host_web LABELS threads)
add_dependencies(webfiles_test quenda_webfiles)
