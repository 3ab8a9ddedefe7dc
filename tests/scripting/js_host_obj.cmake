# The host object's natives on a bare context, and its messages over the engine link to an
# engine of the test's own on 127.0.0.1 (the link runs a client thread).
quenda_test(js_host_obj_test js_host_obj_test.cpp LIBS quenda_host_scripting)
quenda_test(js_host_obj_link_test js_host_obj_link_test.cpp LIBS quenda_host_scripting
            LABELS threads)
