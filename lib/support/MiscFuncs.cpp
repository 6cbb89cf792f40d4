// Small text and number helpers.
#include "MiscFuncs.h"

#include <algorithm>

namespace MiscFuncs {

namespace {

// Compares, formats and parses ASCII text without consulting the locale. Comparisons fold letters
// one at a time through a shared helper, hex output draws on one digit table, and hex input goes
// through one digit decoder whose negative result ends the parsing. The parsers report no errors:
// they stop at the first unsuitable character and return what was read up to there.
constexpr char kHex[] = "0123456789ABCDEF";

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool StringMatch(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

bool HeadMatch(std::string_view str, std::string_view templ) {
    if (templ.size() > str.size()) return false;
    return StringMatch(str.substr(0, templ.size()), templ);
}

void ToLower(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}

// With "ab", position 4 and N = 17, the text becomes "ab", two blanks and "17", and position
// becomes 6. Characters beyond the new digits stay, so a shorter number does not erase the tail of
// a longer one.
void ConvertCard(std::uint32_t N, std::string& text, std::size_t& position) {
    const std::string digits = std::to_string(N);
    if (text.size() < position) text.resize(position, ' ');
    if (text.size() < position + digits.size()) text.resize(position + digits.size());
    text.replace(position, digits.size(), digits);
    position += digits.size();
}

void AppendCard(std::uint32_t N, std::string& text) { text += std::to_string(N); }

void AppendHex(std::uint32_t N, std::string& text) {
    // Eight digits cover 32 bits. The lowest digit is produced first, so the buffer is emptied
    // backwards.
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kHex[N & 0xF];
        N >>= 4;
    } while (N != 0);
    while (n > 0) text += buf[--n];
}

void AppendHex2(std::uint8_t byte, std::string& text) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
}

std::uint32_t GetNum(std::string_view text, std::size_t& position) {
    std::uint64_t v = 0;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
        // Capping at 2^32 in each round keeps v * 10 + 9 within 64 bits however long the digit run
        // is, and still marks the value as too large for the final test.
        v = std::min<std::uint64_t>(v * 10 + static_cast<unsigned>(text[position] - '0'), 0x100000000u);
        ++position;
    }
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

std::string HexEncodeArray(std::span<const std::uint8_t> bytes, std::size_t N, std::size_t capacity) {
    N = std::min({N, bytes.size(), capacity / 2});
    std::string out;
    out.reserve(2 * N);
    for (std::size_t i = 0; i < N; ++i) AppendHex2(bytes[i], out);
    return out;
}

std::uint32_t DecodeHex(std::string_view text) {
    std::uint32_t v = 0;
    for (char c : text) {
        const int d = HexValue(c);
        if (d < 0) break;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
}

std::size_t DecodeHexString(std::string_view text, std::span<std::uint8_t> bytes) {
    std::size_t count = 0, i = 0;
    while (count < bytes.size() && i < text.size()) {
        const int hi = HexValue(text[i]);
        if (hi < 0) break;
        ++i;
        const int lo = i < text.size() ? HexValue(text[i]) : -1;
        if (lo < 0) {
            // An unpaired digit is stored as the low half: "ABC" gives 0xAB and 0x0C.
            bytes[count++] = static_cast<std::uint8_t>(hi);
            break;
        }
        ++i;
        bytes[count++] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return count;
}

std::vector<std::uint8_t> DecodeHexString(std::string_view text) {
    // The extra byte makes room for an unpaired last digit: 3 digits need 3 / 2 + 1 = 2 bytes. The
    // resize then cuts the vector to the count really decoded.
    std::vector<std::uint8_t> out(text.size() / 2 + 1);
    out.resize(DecodeHexString(text, std::span<std::uint8_t>(out)));
    return out;
}

}  // namespace MiscFuncs
