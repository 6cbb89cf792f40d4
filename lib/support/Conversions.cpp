// Decimal and real-number texts in fixed-width fields, and decimal parsing.
#include "Conversions.h"

#include <cmath>
#include <string>

namespace Conversions {

namespace {

std::string FitDecimal(std::string digits, unsigned places) {
    if (digits.size() <= places) return std::string(places - digits.size(), ' ') + digits;
    if (places == 0) return {};
    // Too wide: a leading "*" shows the loss, the last places-1 digits follow.
    return "*" + digits.substr(digits.size() - (places - 1));
}

// Writes number (0 <= number <= 4294967295) in fixed notation into t[start..last]
// and right-justifies t[0..] so that it ends at last. False on overflow.
bool WriteFixed(std::string& t, std::size_t start, std::size_t last, double number) {
    if (start > last) return false;
    const double ipart = std::floor(number);
    double frac = number - ipart;
    std::string digits = std::to_string(static_cast<std::uint32_t>(ipart));
    if (digits.size() > last - start + 1) return false;
    std::size_t pos = start;
    for (char c : digits) t[pos++] = c;
    std::size_t dot = std::string::npos;
    if (pos <= last) {
        dot = pos;
        t[pos++] = '.';
        while (pos <= last) {
            frac *= 10.0;
            double d = std::floor(frac);
            if (d > 9.0) d = 9.0;  // frac*10 may round up to 10
            t[pos++] = static_cast<char>('0' + static_cast<int>(d));
            frac -= d;
        }
    }
    std::size_t end = pos - 1;  // last written position
    if (frac >= 0.5) {
        bool carry = true;
        for (std::size_t i = end + 1; i-- > start && carry;) {
            if (t[i] == '.') continue;
            if (t[i] == '9') {
                t[i] = '0';
            } else {
                ++t[i];
                carry = false;
            }
        }
        if (carry) {
            // All digits were 9: the integer part gains a digit and the point
            // moves one place right (losing a fraction digit that is now 0).
            if (dot == std::string::npos) return false;
            t[dot] = '0';
            if (dot + 1 <= end) {
                t[dot + 1] = '.';
                dot = dot + 1;
            } else {
                dot = std::string::npos;
            }
            t[start] = '1';
        }
    }
    if (dot != std::string::npos) {
        while (end > dot && t[end] == '0') --end;
        if (end == dot) --end;
    }
    const std::size_t len = end + 1;  // text from position 0, sign included
    const std::size_t shift = last + 1 - len;
    if (shift > 0) {
        for (std::size_t i = len; i-- > 0;) t[i + shift] = t[i];
        for (std::size_t i = 0; i < shift; ++i) t[i] = ' ';
    }
    return true;
}

}  // namespace

std::uint32_t StringToCardinal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    std::uint64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
        if (v > 0xFFFFFFFFu) v = 0x100000000u;  // keep saturated without overflowing
    }
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

std::string CardinalToString(std::uint32_t N, unsigned places) {
    return FitDecimal(std::to_string(N), places);
}

std::string CardinalToStringLJ(std::uint32_t N) { return std::to_string(N); }

std::string Card64ToStringLE(Arith64::CARD64LE N, unsigned places) {
    return FitDecimal(std::to_string(Arith64::ToU64(N)), places);
}

std::string LongRealToString(double number, unsigned places) {
    if (places == 0) return {};
    std::string t(places, ' ');
    const std::string overflow(places, '*');
    const std::size_t last = places - 1;
    std::size_t start = 0;
    if (!std::isfinite(number)) return overflow;  // would never leave the scaling loops
    if (number < 0) {
        if (places == 1) return overflow;
        t[0] = '-';
        start = 1;
        number = -number;
    }
    const double W = static_cast<double>(last - start + 1);
    const double limit = std::pow(10.0, W);
    if (number == 0 || (number >= 100.0 / limit && number < limit && number <= 4294967295.0)) {
        return WriteFixed(t, start, last, number) ? t : overflow;
    }

    double m = number;
    int e = 0;
    static constexpr int kSteps[] = {256, 64, 16, 4, 1};
    for (int k : kSteps) {
        const double up = std::pow(10.0, k);
        const double down = std::pow(10.0, -k);
        while (m >= up) {
            m *= down;
            e += k;
        }
        while (m < down) {
            m *= up;
            e -= k;
        }
    }
    std::string exp;
    if (e != 0) exp = "E" + std::string(e < 0 ? "-" : "") + std::to_string(e < 0 ? -e : e);
    // The mantissa needs at least one position of its own.
    if (exp.size() >= last - start + 1) return overflow;
    const std::size_t expStart = last + 1 - exp.size();
    for (std::size_t i = 0; i < exp.size(); ++i) t[expStart + i] = exp[i];
    return WriteFixed(t, start, expStart - 1, m) ? t : overflow;
}

}  // namespace Conversions
