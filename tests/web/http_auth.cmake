# Web logins: the access file and the credentials check in process, and the installation's
# `deckhost --set-password` end to end (hence the dependency on the program).

quenda_test(http_auth_test ${CMAKE_CURRENT_LIST_DIR}/http_auth_test.cpp
            LIBS quenda_host_web LABELS threads)
add_dependencies(http_auth_test deckhost)
