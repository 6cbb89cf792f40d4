// Wire helpers shared by the TLS modules: big-endian fields, random bytes for
// hellos and secrets, big-number/byte conversions, hex logging, buffers.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "BigNum.h"
#include "TLSSecret.h"
#include "TransLog.h"

namespace TLSBase {

using TLSSecret::Bytes;
using TLSSecret::SecretBytes;

// The value of a 2-byte big-endian field (N must hold 2 bytes).
std::uint16_t BEeval(const std::uint8_t* N) noexcept;

void Put2Bytes(std::uint8_t* A, std::uint32_t val) noexcept;
void Put3Bytes(std::uint8_t* A, std::uint32_t val) noexcept;

// Three bytes big-endian at pos; pos advances by 3. Bytes beyond the end of A
// read as zero, so a caller that compares pos with A.size() afterwards sees
// the overrun instead of reading outside the buffer.
std::uint32_t Get3Bytes(std::span<const std::uint8_t> A, std::size_t& pos) noexcept;

// Fills result from a source of 32-bit words: each whole group of four bytes
// is one word, most significant byte first; the N mod 4 bytes left over come
// from one more word, least significant byte first.
template <typename NextWord>
void FillFromWords(std::span<std::uint8_t> result, NextWord&& next) {
    std::size_t i = 0;
    for (; i + 4 <= result.size(); i += 4) {
        const std::uint32_t w = next();
        result[i] = static_cast<std::uint8_t>(w >> 24);
        result[i + 1] = static_cast<std::uint8_t>(w >> 16);
        result[i + 2] = static_cast<std::uint8_t>(w >> 8);
        result[i + 3] = static_cast<std::uint8_t>(w);
    }
    if (i < result.size()) {
        std::uint32_t w = next();
        for (; i < result.size(); ++i) {
            result[i] = static_cast<std::uint8_t>(w);
            w >>= 8;
        }
    }
}

// N = result.size() unpredictable bytes from the operating system, laid out
// as FillFromWords describes.
void GenerateRandom(std::span<std::uint8_t> result);

// The 32-byte hello random: seconds since 1970 as 4 big-endian bytes, then
// 28 random bytes.
void GenerateRandom32(std::span<std::uint8_t, 32> result);

// Big numbers as big-endian bytes: without leading zeros (zero gives one 00
// byte), or left-padded to exactly N bytes (a longer magnitude is written
// whole). The secret forms wipe themselves.
Bytes BNtoByteStr(const BigNum::BN& num);
SecretBytes BNtoByteStrExact(std::size_t N, const BigNum::BN& num);
BigNum::BN ByteStrToBN(std::span<const std::uint8_t> bs);

// Upper-case hex appended to message.
void AppendHex(std::uint8_t N, std::string& message);
void AppendHex4(std::uint16_t N, std::string& message);
// N bytes of buf from pos (cut to what buf holds), each followed by a space
// when space is TRUE.
void AppendHexString(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t N, bool space,
                     std::string& message);

// Logs prefix, then " XX" per byte, or " <empty>" for no data; the line is
// cut at 1024 characters.
void LogVal(TransLog::LogRef logID, std::string_view prefix, std::span<const std::uint8_t> data);

// Logs name + " is not yet implemented.".
void NYI(TransLog::LogRef logID, std::string_view name);

// Overwrites the bytes with the letter 'z' (buffers about to be released).
void SetDummyData(std::span<std::uint8_t> data) noexcept;

// Replaces p by a buffer of newsize bytes holding the first min(old, new)
// bytes; the old block is overwritten with 'z' before it is freed. Nothing
// happens when the sizes are equal.
template <typename Vec>
void Resize(Vec& p, std::size_t newsize) {
    if (p.size() == newsize) return;
    Vec fresh(newsize);
    const std::size_t n = std::min(p.size(), newsize);
    if (n != 0) std::memcpy(fresh.data(), p.data(), n);
    SetDummyData(std::span<std::uint8_t>(p.data(), p.size()));
    p.swap(fresh);
}

// Room for incr more bytes after length: a buffer smaller than length + incr
// grows to length + max(incr, 128), so byte-wise building rarely reallocates.
template <typename Vec>
void Checksize(Vec& p, std::size_t length, std::size_t incr) {
    if (p.size() < length + incr) Resize(p, length + std::max<std::size_t>(incr, 128));
}

// Diagnostics on the console.
void WriteHex(std::uint8_t N);
void WriteHexString(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t N, bool space);
void WriteCard(std::uint32_t N);

}  // namespace TLSBase
