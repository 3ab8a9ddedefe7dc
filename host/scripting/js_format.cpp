// The script formatter: a printf of the host's own over a script call's arguments.
//
// The format is the first argument and the values are the arguments after it, one per
// conversion and one per "*". A missing value, or one that does not convert, counts as 0 (the
// empty text for s): a script that formats carelessly gets odd text, never a failed call. The
// only failure is a format that is not a text.
//
// The number conversions are written out here rather than taken from the C library because
// scripts depend on their exact digits: f and e produce digits by repeated multiplication and
// cut them off (1.999 with two decimals is 1.99), nudging each remainder up by a hair so that
// values like 2.5 do not lose a digit to their binary representation; g rounds to its
// significant digits half to even.
//
// Nothing here keeps state; Js_Sprintf runs on the thread that owns the context.
#include "host/scripting/js_format.h"

#include <js/Conversions.h>
#include <jsapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/scripting/js_internal.h"

namespace {

// Each fraction digit takes the remainder after the integer part scaled by this, which keeps a
// remainder such as 0.4999999999999999 (from 2.5 - 2) from dropping to the digit below.
constexpr double kNudge = 0.9999999999999998;
constexpr size_t kMaxIntDigits = 32;
constexpr size_t kMaxWidth = size_t(1) << 30;

char SignOf(const JsFmtSpec& spec, bool negative) {
    if (negative) return '-';
    if (spec.plus) return '+';
    if (spec.blank) return ' ';
    return 0;
}

// Writes sign, prefix and a body of body_length characters (written by body) filled to the
// width: blanks after (left alignment), zeros between sign and body (zero_fill), else blanks
// before.
template <class Body>
void Field(JsFmtOut& out, const JsFmtSpec& spec, char sign, std::string_view prefix,
           size_t body_length, bool zero_fill, Body&& body) {
    const size_t content = (sign ? 1 : 0) + prefix.size() + body_length;
    const size_t fill = spec.width > content ? spec.width - content : 0;
    if (spec.left) {
        if (sign) out.Put(sign);
        out.Put(prefix);
        body();
        out.Fill(' ', fill);
    } else if (zero_fill) {
        if (sign) out.Put(sign);
        out.Put(prefix);
        out.Fill('0', fill);
        body();
    } else {
        out.Fill(' ', fill);
        if (sign) out.Put(sign);
        out.Put(prefix);
        body();
    }
}

void Integer(JsFmtOut& out, const JsFmtSpec& spec, char sign, std::string_view prefix,
             uint32_t magnitude, unsigned base, const char* digit_chars) {
    char digits[12];
    size_t n = 0;
    if (!(magnitude == 0 && spec.precision == 0)) {
        do {
            digits[n++] = digit_chars[magnitude % base];
            magnitude /= base;
        } while (magnitude > 0);
    }
    const size_t zeros =
        spec.precision > 0 && size_t(spec.precision) > n ? size_t(spec.precision) - n : 0;
    Field(out, spec, sign, prefix, zeros + n, spec.zero && spec.precision < 0, [&] {
        out.Fill('0', zeros);
        for (size_t i = n; i > 0 && !out.full(); --i) out.Put(digits[i - 1]);
    });
}

void Text(JsFmtOut& out, const JsFmtSpec& spec, std::string_view text, bool zero_fill) {
    Field(out, spec, 0, {}, text.size(), zero_fill && spec.zero, [&] { out.Put(text); });
}

bool NonFinite(JsFmtOut& out, const JsFmtSpec& spec, double value) {
    if (std::isfinite(value)) return false;
    const char* text = std::isnan(value) ? (spec.upper ? "NAN" : "nan")
                       : value < 0       ? (spec.upper ? "-INF" : "-inf")
                                         : (spec.upper ? "INF" : "inf");
    Text(out, spec, text, false);
    return true;
}

// The digits of floor(m), lowest first by repeated division, at least one and at most 32;
// written most significant first into digits, their count returned.
size_t IntDigits(double m, char* digits) {
    char reversed[kMaxIntDigits];
    size_t n = 0;
    double v = std::floor(m);
    do {
        reversed[n++] = char('0' + int(std::fmod(v, 10.0)));
        v /= 10.0;
    } while (v >= 1.0 && n < kMaxIntDigits);
    for (size_t i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
    return n;
}

// Fraction digits of m, one per call, cut rather than rounded.
class FractionDigits {
public:
    explicit FractionDigits(double m) : m_(m) {}
    char Next() {
        double f = m_ - std::floor(m_) * kNudge;
        if (f > 1.0) f = 0.0;
        m_ = f * 10.0;
        return char('0' + int(std::fmod(m_, 10.0)));
    }

private:
    double m_;
};

// m (above 0) into 1 to 10, counting the powers of ten taken out.
double Normalize(double m, int* exponent) {
    int e = 0;
    if (m > 0) {
        while (m >= 10.0) {
            m /= 10.0;
            ++e;
        }
        while (m < 1.0) {
            m *= 10.0;
            --e;
        }
        if (m >= 10.0) {  // a multiplication can land on 10 exactly
            m /= 10.0;
            ++e;
        }
    }
    *exponent = e;
    return m;
}

// "e+05", "E-123": the letter, the sign and at least two digits.
size_t ExponentText(int exponent, bool upper, char* text) {
    size_t n = 0;
    text[n++] = upper ? 'E' : 'e';
    text[n++] = exponent < 0 ? '-' : '+';
    char digits[12];
    const size_t count = size_t(std::snprintf(digits, sizeof digits, "%02d", std::abs(exponent)));
    for (size_t i = 0; i < count; ++i) text[n++] = digits[i];
    return n;
}

double Pow10(int k) {
    return std::pow(10.0, double(k));
}

}  // namespace

void Js_FmtInt(JsFmtOut& out, const JsFmtSpec& spec, int32_t value) {
    const uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
    Integer(out, spec, SignOf(spec, value < 0), {}, magnitude, 10, "0123456789");
}

void Js_FmtUint(JsFmtOut& out, const JsFmtSpec& spec, uint32_t value) {
    Integer(out, spec, 0, {}, value, 10, "0123456789");
}

void Js_FmtHex(JsFmtOut& out, const JsFmtSpec& spec, uint32_t value) {
    const std::string_view prefix = !spec.alt ? "" : spec.upper ? "0X" : "0x";
    Integer(out, spec, 0, prefix, value, 16, spec.upper ? "0123456789ABCDEF" : "0123456789abcdef");
}

void Js_FmtOct(JsFmtOut& out, const JsFmtSpec& spec, uint32_t value) {
    Integer(out, spec, 0, spec.alt ? "0" : "", value, 8, "01234567");
}

void Js_FmtChar(JsFmtOut& out, const JsFmtSpec& spec, int32_t value) {
    const char c = char(uint8_t(value));
    Text(out, spec, std::string_view(&c, 1), true);
}

void Js_FmtString(JsFmtOut& out, const JsFmtSpec& spec, std::string_view text) {
    if (spec.precision >= 0 && size_t(spec.precision) < text.size())
        text = text.substr(0, size_t(spec.precision));
    Text(out, spec, text, true);
}

void Js_FmtFixed(JsFmtOut& out, const JsFmtSpec& spec, double value) {
    if (NonFinite(out, spec, value)) return;
    const size_t precision = spec.precision < 0 ? 6 : size_t(spec.precision);
    const double m = std::fabs(value);
    char digits[kMaxIntDigits];
    const size_t n = IntDigits(m, digits);
    const bool point = precision > 0 || spec.alt;
    Field(out, spec, SignOf(spec, value < 0), {}, n + (point ? 1 : 0) + precision, spec.zero, [&] {
        out.Put(std::string_view(digits, n));
        if (point) out.Put('.');
        FractionDigits fraction(m);
        for (size_t i = 0; i < precision && !out.full(); ++i) out.Put(fraction.Next());
    });
}

void Js_FmtExp(JsFmtOut& out, const JsFmtSpec& spec, double value) {
    if (NonFinite(out, spec, value)) return;
    const size_t precision = spec.precision < 0 ? 6 : size_t(spec.precision);
    int exponent;
    const double m = Normalize(std::fabs(value), &exponent);
    char exp_text[16];
    const size_t exp_length = ExponentText(exponent, spec.upper, exp_text);
    const bool point = precision > 0 || spec.alt;
    Field(out, spec, SignOf(spec, value < 0), {}, 1 + (point ? 1 : 0) + precision + exp_length,
          spec.zero, [&] {
              out.Put(char('0' + int(m)));
              if (point) out.Put('.');
              FractionDigits fraction(m);
              for (size_t i = 0; i < precision && !out.full(); ++i) out.Put(fraction.Next());
              out.Put(std::string_view(exp_text, exp_length));
          });
}

void Js_FmtGeneral(JsFmtOut& out, const JsFmtSpec& spec, double value) {
    if (NonFinite(out, spec, value)) return;
    const size_t significant = spec.precision < 0 ? 6 : spec.precision == 0 ? 1 : spec.precision;
    int exponent;
    double m = Normalize(std::fabs(value), &exponent);
    // Round to the significant digits, half to even. Past 300 digits the scale would overflow;
    // a double has long run out of digits to round by then.
    if (significant - 1 <= 300) {
        const double scale = Pow10(int(significant - 1));
        const double scaled = m * scale;
        double n = std::floor(scaled);
        const double rest = scaled - n;
        if (rest > 0.5 || (rest == 0.5 && std::fmod(n, 2.0) == 1.0)) n += 1.0;
        m = n / scale;
        if (m >= 10.0) {
            m /= 10.0;
            ++exponent;
        }
    }
    const bool fixed = exponent >= -4 && (exponent < 0 || size_t(exponent) < significant);
    double shown = m;
    if (fixed) shown = exponent >= 0 ? m * Pow10(exponent) : m / Pow10(-exponent);

    char digits[kMaxIntDigits];
    const size_t n = IntDigits(shown, digits);
    const size_t left = significant > n ? significant - n : 0;
    char exp_text[16];
    const size_t exp_length = fixed ? 0 : ExponentText(exponent, spec.upper, exp_text);

    // g drops trailing zeros, so its digits are made first (as many as can still be shown).
    std::string fraction_text;
    size_t fraction_length = left;
    if (!spec.upper) {
        fraction_length = 0;
        if (left > 0 && shown - std::floor(shown) > 0) {
            FractionDigits fraction(shown);
            const size_t count = left < out.room() ? left : out.room();
            fraction_text.reserve(count);
            for (size_t i = 0; i < count; ++i) fraction_text.push_back(fraction.Next());
            while (!fraction_text.empty() && fraction_text.back() == '0') fraction_text.pop_back();
            fraction_length = fraction_text.size();
        }
    }
    const bool point = fraction_length > 0;
    Field(out, spec, SignOf(spec, value < 0), {},
          n + (point ? 1 : 0) + fraction_length + exp_length, spec.zero, [&] {
              out.Put(std::string_view(digits, n));
              if (point) out.Put('.');
              if (spec.upper) {
                  FractionDigits fraction(shown);
                  for (size_t i = 0; i < left && !out.full(); ++i) out.Put(fraction.Next());
              } else {
                  out.Put(fraction_text);
              }
              out.Put(std::string_view(exp_text, exp_length));
          });
}

namespace {

// The values of one formatting call, taken in order; a missing or failing value is 0.
class Values {
public:
    Values(JSContext* cx, const JS::CallArgs& args, unsigned next)
        : cx_(cx), args_(args), next_(next) {}

    int32_t Int() {
        int32_t v = 0;
        if (next_ >= args_.length()) return 0;
        if (!Js_ToInt32Rounded(cx_, args_[next_++], &v)) return Failed();
        return v;
    }
    uint32_t Uint() {
        uint32_t v = 0;
        if (next_ >= args_.length()) return 0;
        if (!JS::ToUint32(cx_, args_[next_++], &v)) return Failed();
        return v;
    }
    double Number() {
        double v = 0;
        if (next_ >= args_.length()) return 0;
        if (!JS::ToNumber(cx_, args_[next_++], &v)) return Failed();
        return v;
    }
    // A text value as it is; anything else (still taken) is the empty text.
    std::string Text() {
        std::string text;
        if (next_ >= args_.length()) return text;
        JS::HandleValue v = args_[next_++];
        if (v.isString() && !Js_StringToLatin1(cx_, v.toString(), &text)) Failed();
        return text;
    }

private:
    int Failed() {
        JS_ClearPendingException(cx_);
        return 0;
    }

    JSContext* cx_;
    const JS::CallArgs& args_;
    unsigned next_;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool Js_Sprintf(char* buffer, size_t size, JSContext* cx, const JS::CallArgs& args,
                unsigned first) {
    JsFmtOut out(buffer, size);
    if (!cx || first >= args.length() || !args[first].isString())
        return Js_StopScript(JsStop::kNotAText);
    std::string format;
    if (!Js_StringToLatin1(cx, args[first].toString(), &format)) return false;
    Values values(cx, args, first + 1);

    const size_t end = format.size();
    size_t i = 0;
    while (i < end && !out.full()) {
        const char c = format[i++];
        if (c != '%') {
            out.Put(c);
            continue;
        }
        JsFmtSpec spec;
        for (bool flag = true; flag && i < end;) {
            switch (format[i]) {
                case '-':
                    spec.left = true;
                    break;
                case '+':
                    spec.plus = true;
                    break;
                case ' ':
                    spec.blank = true;
                    break;
                case '0':
                    spec.zero = true;
                    break;
                case '#':
                    spec.alt = true;
                    break;
                default:
                    flag = false;
                    continue;
            }
            ++i;
        }
        if (i < end && format[i] == '*') {
            ++i;
            const int32_t w = values.Int();
            spec.width = w > 0 ? size_t(w) : 0;
        } else {
            for (; i < end && IsDigit(format[i]); ++i)
                spec.width = std::min(spec.width * 10 + size_t(format[i] - '0'), kMaxWidth);
        }
        if (i < end && format[i] == '.') {
            ++i;
            spec.precision = 0;
            if (i < end && format[i] == '*') {
                ++i;
                const int32_t p = values.Int();
                spec.precision = p > 0 ? p : 0;
            } else {
                for (; i < end && IsDigit(format[i]); ++i)
                    spec.precision = int(std::min<size_t>(
                        size_t(spec.precision) * 10 + size_t(format[i] - '0'), kMaxWidth));
            }
        }
        if (i >= end) break;
        const char conversion = format[i++];
        spec.upper = conversion == 'X' || conversion == 'E' || conversion == 'G';
        switch (conversion) {
            case '%':
                out.Put('%');
                break;
            case 'c':
                Js_FmtChar(out, spec, values.Int());
                break;
            case 'd':
            case 'i':
                Js_FmtInt(out, spec, values.Int());
                break;
            case 'u':
                Js_FmtUint(out, spec, values.Uint());
                break;
            case 'x':
            case 'X':
                Js_FmtHex(out, spec, values.Uint());
                break;
            case 'o':
                Js_FmtOct(out, spec, values.Uint());
                break;
            case 's':
                Js_FmtString(out, spec, values.Text());
                break;
            case 'f':
                Js_FmtFixed(out, spec, values.Number());
                break;
            case 'e':
            case 'E':
                Js_FmtExp(out, spec, values.Number());
                break;
            case 'g':
            case 'G':
                Js_FmtGeneral(out, spec, values.Number());
                break;
            default:
                break;  // ends the directive, takes no value, writes nothing
        }
    }
    return true;
}
