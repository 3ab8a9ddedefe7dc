# fakecan checked on its own: the test plays the console's CAN port on 127.0.0.1 with a raw TCP
# listener and frames built from the wire layout.
quenda_test(fakecan_test ${CMAKE_CURRENT_LIST_DIR}/fakecan_test.cpp)
add_dependencies(fakecan_test fakecan)
