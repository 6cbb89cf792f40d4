// Base64 text of RFC 4648 (standard alphabet, "=" padding).
#include "Base64.h"

namespace Base64 {
namespace {

// Turns bytes into Base64 text and back, in caller-supplied buffers or in newly allocated strings
// and vectors. All decoding runs through DecodeInto, which takes one group of up to four values
// from Collect, turns it into up to three bytes and stops after the first incomplete group. No
// state is kept between calls; a text that arrives in pieces carries its leftover characters in
// the caller's excess string.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Collects up to four character values from data[i..], skipping characters
// outside the alphabet; stops at the end, "=" or NUL. Returns how many values
// were collected and leaves i after the last character read.
int Collect(std::string_view data, std::size_t& i, std::uint8_t v[4], bool& ended) noexcept {
    int n = 0;
    while (n < 4) {
        if (i >= data.size() || data[i] == '=' || data[i] == '\0') {
            ended = true;
            break;
        }
        std::uint8_t c = DecodeChar(data[i++]);
        if (c != 0xFF) v[n++] = c;
    }
    return n;
}

// Decodes data into result[pos..], never past result's end; pos advances.
void DecodeInto(std::string_view data, std::span<std::uint8_t> result, std::size_t& pos) noexcept {
    std::size_t i = 0;
    bool ended = false;
    while (!ended) {
        std::uint8_t v[4];
        int n = Collect(data, i, v, ended);
        // A lone value holds only 6 bits, too few for a byte, so it is dropped.
        if (n < 2) break;
        // "TWE=" gives the values 19, 22, 4: 19<<2 | 22>>4 = 77, and the low byte of 22<<4 | 4>>2
        // is 97. With n = 3 only these two bytes are stored.
        std::uint8_t bytes[3] = {
            static_cast<std::uint8_t>(v[0] << 2 | v[1] >> 4),
            static_cast<std::uint8_t>(n > 2 ? (v[1] << 4 | v[2] >> 2) : 0),
            static_cast<std::uint8_t>(n > 3 ? (v[2] << 6 | v[3]) : 0),
        };
        for (int k = 0; k < n - 1; ++k) {
            if (pos >= result.size()) return;
            result[pos++] = bytes[k];
        }
        if (n < 4) break;
    }
}

}  // namespace

std::uint8_t DecodeChar(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0xFF;
}

std::size_t Encode(std::span<const std::uint8_t> data, std::span<char> result) {
    std::size_t N = data.size();
    // Cutting N to a multiple of 3 also rules out a padded tail: 7 bytes into 10 characters become
    // N = 6 and 8 characters.
    if (result.size() / 4 < (N + 2) / 3) N = 3 * (result.size() / 4);
    std::size_t o = 0, i = 0;
    for (; i + 3 <= N; i += 3) {
        std::uint32_t g = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
        result[o++] = kAlphabet[g >> 18];
        result[o++] = kAlphabet[(g >> 12) & 63];
        result[o++] = kAlphabet[(g >> 6) & 63];
        result[o++] = kAlphabet[g & 63];
    }
    if (N - i == 1) {
        result[o++] = kAlphabet[data[i] >> 2];
        result[o++] = kAlphabet[(data[i] & 3) << 4];
        result[o++] = '=';
        result[o++] = '=';
    } else if (N - i == 2) {
        // 16 bits split into 6, 6 and 4, the last filled up with two zero bits.
        std::uint32_t g = std::uint32_t(data[i]) << 8 | data[i + 1];
        result[o++] = kAlphabet[g >> 10];
        result[o++] = kAlphabet[(g >> 4) & 63];
        result[o++] = kAlphabet[(g << 2) & 63];
        result[o++] = '=';
    }
    if (o < result.size()) result[o] = '\0';
    return o;
}

std::string Encode(std::span<const std::uint8_t> data) {
    // The exact text length, so the call below neither shortens the input nor writes a NUL.
    std::string s(4 * ((data.size() + 2) / 3), '\0');
    Encode(data, std::span<char>(s.data(), s.size()));
    return s;
}

std::uint32_t Decode(std::string_view data, std::span<std::uint8_t> result) {
    std::size_t pos = 0;
    DecodeInto(data, result, pos);
    if (pos < result.size()) result[pos] = 0;
    return static_cast<std::uint32_t>(pos);
}

std::vector<std::uint8_t> Decode(std::string_view data) {
    // An upper bound: 4q + r characters, r at most 3, give at most 3q + 2 bytes, so nothing is cut
    // off.
    std::vector<std::uint8_t> out(data.size() / 4 * 3 + 3);
    std::size_t pos = 0;
    DecodeInto(data, out, pos);
    out.resize(pos);
    return out;
}

std::uint32_t DecodePart(std::string_view data, std::string& excess, std::span<std::uint8_t> result,
                         std::size_t& pos) {
    std::string text = excess;
    text.append(data);
    // Counts skipped characters too, so strip line ends from data first to keep groups aligned.
    // With 2 characters in excess and 5 new ones, 4 are decoded and 3 kept.
    const std::size_t k = text.size() % 4;
    excess.assign(text, text.size() - k, k);
    text.resize(text.size() - k);
    const std::size_t start = pos;
    if (pos <= result.size()) {
        DecodeInto(text, result, pos);
        // Not counted in pos, so the next piece overwrites this zero.
        if (pos < result.size()) result[pos] = 0;
    }
    return static_cast<std::uint32_t>(pos - start);
}

}  // namespace Base64
