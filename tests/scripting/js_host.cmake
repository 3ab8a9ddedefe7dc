# The script host: loading, calls by name, resumable calls, timeouts and reports on one engine
# context in a scratch working folder with a manual clock (single-threaded); and host.sendCmsgRq
# against an engine of the test's own on 127.0.0.1 (the link runs a client thread).
quenda_test(js_host_test js_host_test.cpp LIBS quenda_host_scripting)
quenda_test(js_host_link_test js_host_link_test.cpp LIBS quenda_host_scripting LABELS threads)
