// Where the console logic writes its debug views (the monitors' table cells): a page that
// somebody else serves. The logic declares what it needs to write; the web library's output
// stream (mixlogic/web/km_http_svc.h) is the writer, so the logic never includes the web library.
//
// Numbers use the pending printf format (`set_fmt`) when one is set, else the writer's default.
// One page, one writer, one thread: no locking here; the cells take the attribute locks of what
// they show.
#pragma once

#include <cstdint>

class c_page_writer {
public:
    virtual ~c_page_writer() = default;

    virtual c_page_writer& put_str(const char* text) = 0;
    virtual c_page_writer& put_int(int32_t value) = 0;
    virtual c_page_writer& put_short(int16_t value) = 0;
    // Only with a pending format; nothing without one.
    virtual c_page_writer& put_int_fmt(uint32_t value) = 0;
    // A four-character tag, the most significant byte first, made safe for a page.
    virtual c_page_writer& put_tag(uint32_t tag) = 0;
    // The pending number format; null means each writer's default.
    virtual void set_fmt(const char* fmt) = 0;
};
