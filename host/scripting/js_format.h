// The conversions of the script formatter (host.sprintf, http.printf, log.*_f), usable without
// an engine context.
//
// The formatter is printf-like but its number conversions are the host's own and fixed to the
// digit: f and e cut their digits instead of rounding them, g rounds half to even, integers take
// a precision of leading zeros. Each Js_Fmt* routine appends one converted value to a JsFmtOut.
//
// A JsFmtOut writes into a buffer its caller owns: at most size - 1 characters, always followed
// by a zero byte (when size is above 0); what does not fit is dropped, and every writer stops at
// the end, so a huge width or precision costs no more than the buffer. It is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// One "%..." directive: flags, width and precision (-1: none given).
struct JsFmtSpec {
    bool left = false;   // "-"
    bool plus = false;   // "+"
    bool blank = false;  // " "
    bool zero = false;   // "0"
    bool alt = false;    // "#"
    bool upper = false;  // the conversion was X, E or G
    size_t width = 0;
    int precision = -1;
};

class JsFmtOut {
public:
    JsFmtOut(char* buffer, size_t size) : buffer_(buffer), size_(buffer ? size : 0) {
        if (size_ > 0) buffer_[0] = 0;
    }

    size_t length() const { return length_; }
    // Characters that still fit.
    size_t room() const { return size_ > 0 ? size_ - 1 - length_ : 0; }
    bool full() const { return room() == 0; }

    void Put(char c) {
        if (full()) return;
        buffer_[length_++] = c;
        buffer_[length_] = 0;
    }
    void Put(std::string_view text) {
        const size_t n = text.size() < room() ? text.size() : room();
        for (size_t i = 0; i < n; ++i) buffer_[length_ + i] = text[i];
        length_ += n;
        if (size_ > 0) buffer_[length_] = 0;
    }
    void Fill(char c, size_t count) {
        const size_t n = count < room() ? count : room();
        for (size_t i = 0; i < n; ++i) buffer_[length_ + i] = c;
        length_ += n;
        if (size_ > 0) buffer_[length_] = 0;
    }

private:
    char* buffer_;
    size_t size_;
    size_t length_ = 0;
};

// d and i.
void Js_FmtInt(JsFmtOut& out, const JsFmtSpec& spec, int32_t value);
// u, x and X (upper case with spec.upper), o.
void Js_FmtUint(JsFmtOut& out, const JsFmtSpec& spec, uint32_t value);
void Js_FmtHex(JsFmtOut& out, const JsFmtSpec& spec, uint32_t value);
void Js_FmtOct(JsFmtOut& out, const JsFmtSpec& spec, uint32_t value);
// c: the character of the value's low 8 bits.
void Js_FmtChar(JsFmtOut& out, const JsFmtSpec& spec, int32_t value);
// s: at most precision characters of text.
void Js_FmtString(JsFmtOut& out, const JsFmtSpec& spec, std::string_view text);
// f, e and E, g and G. Values that are not finite print as inf, -inf or nan (upper case for E
// and G), filled to the width with blanks.
void Js_FmtFixed(JsFmtOut& out, const JsFmtSpec& spec, double value);
void Js_FmtExp(JsFmtOut& out, const JsFmtSpec& spec, double value);
void Js_FmtGeneral(JsFmtOut& out, const JsFmtSpec& spec, double value);
