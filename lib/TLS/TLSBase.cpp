// Wire helpers shared by the TLS modules.
#include "TLSBase.h"

#include <ctime>
#include <vector>

#include "OSRandom.h"
#include "Wipe.h"
#include "SplitScreen.h"

namespace TLSBase {

namespace {
// Moves numbers, random bytes and big numbers into and out of wire form, and prints bytes as
// upper-case hex. The 2- and 3-byte helpers work on raw pointers and leave the length check to the
// caller, except Get3Bytes, which tolerates an overrun. Random output is drawn in one request and
// laid out by FillFromWords. The hex functions build on AppendHex, so log lines and console output
// share one format. Apart from the constants below, nothing is stored between calls.
constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::size_t kLogValLimit = 1024;
}  // namespace

std::uint16_t BEeval(const std::uint8_t* N) noexcept {
    return static_cast<std::uint16_t>(N[0] << 8 | N[1]);
}

void Put2Bytes(std::uint8_t* A, std::uint32_t val) noexcept {
    A[0] = static_cast<std::uint8_t>(val >> 8);
    A[1] = static_cast<std::uint8_t>(val);
}

void Put3Bytes(std::uint8_t* A, std::uint32_t val) noexcept {
    A[0] = static_cast<std::uint8_t>(val >> 16);
    A[1] = static_cast<std::uint8_t>(val >> 8);
    A[2] = static_cast<std::uint8_t>(val);
}

std::uint32_t Get3Bytes(std::span<const std::uint8_t> A, std::size_t& pos) noexcept {
    std::uint32_t v = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t at = pos + static_cast<std::size_t>(i);
        // With a single byte 05 left, the value read is 0x050000 and pos ends two beyond A.size(),
        // which is what the caller tests.
        v = v << 8 | (at < A.size() ? A[at] : 0u);
    }
    pos += 3;
    return v;
}

void GenerateRandom(std::span<std::uint8_t> result) {
    // All the words from one request to the system, not one request per word.
    std::vector<std::uint32_t> words((result.size() + 3) / 4);
    // Five bytes need (5 + 3) / 4 = 2 words: the first fills four bytes, the second gives its low
    // byte to the fifth. raw views the same memory, so wiping it clears the words.
    const std::span<std::uint8_t> raw(reinterpret_cast<std::uint8_t*>(words.data()), words.size() * 4);
    platform::RandomBytes(raw);
    std::size_t next = 0;
    FillFromWords(result, [&] { return words[next++]; });
    platform::SecureWipe(raw.data(), raw.size());
}

void GenerateRandom32(std::span<std::uint8_t, 32> result) {
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    result[0] = static_cast<std::uint8_t>(now >> 24);
    result[1] = static_cast<std::uint8_t>(now >> 16);
    result[2] = static_cast<std::uint8_t>(now >> 8);
    result[3] = static_cast<std::uint8_t>(now);
    GenerateRandom(result.subspan(4));
}

Bytes BNtoByteStr(const BigNum::BN& num) {
    Bytes out;
    BigNum::BNtoBytesBE(num, out);
    return out;
}

SecretBytes BNtoByteStrExact(std::size_t N, const BigNum::BN& num) {
    std::vector<std::uint8_t> tmp;
    BigNum::BNtoBytesExact(num, static_cast<std::uint32_t>(N), tmp);
    SecretBytes out(tmp.begin(), tmp.end());
    // The conversion goes through an ordinary vector, which has to be wiped here; the returned
    // SecretBytes takes care of itself.
    platform::SecureWipe(std::span<std::uint8_t>(tmp));
    return out;
}

BigNum::BN ByteStrToBN(std::span<const std::uint8_t> bs) { return BigNum::BytesBEtoBN(bs); }

void AppendHex(std::uint8_t N, std::string& message) {
    message += kHex[N >> 4];
    message += kHex[N & 0x0F];
}

void AppendHex4(std::uint16_t N, std::string& message) {
    AppendHex(static_cast<std::uint8_t>(N >> 8), message);
    AppendHex(static_cast<std::uint8_t>(N), message);
}

void AppendHexString(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t N, bool space,
                     std::string& message) {
    if (pos >= buf.size()) return;
    // pos is below buf.size() here, so the subtraction cannot wrap, and an oversized N is cut to
    // the bytes that remain.
    N = std::min(N, buf.size() - pos);
    for (std::size_t i = 0; i < N; ++i) {
        AppendHex(buf[pos + i], message);
        if (space) message += ' ';
    }
}

void LogVal(TransLog::LogRef logID, std::string_view prefix, std::span<const std::uint8_t> data) {
    std::string message(prefix);
    if (data.empty()) {
        message += " <empty>";
    } else {
        for (std::uint8_t b : data) {
            // A byte takes three characters, so the loop stops before a partial one; the resize
            // below matters for a prefix that is itself too long.
            if (message.size() + 3 > kLogValLimit) break;
            message += ' ';
            AppendHex(b, message);
        }
    }
    if (message.size() > kLogValLimit) message.resize(kLogValLimit);
    TransLog::LogTransaction(logID, message);
}

void NYI(TransLog::LogRef logID, std::string_view name) {
    std::string message(name);
    message += " is not yet implemented.";
    TransLog::LogTransaction(logID, message);
}

void SetDummyData(std::span<std::uint8_t> data) noexcept {
    // memset must not get a null pointer, which an empty span may hold.
    if (!data.empty()) std::memset(data.data(), 'z', data.size());
}

void WriteHex(std::uint8_t N) {
    std::string s;
    AppendHex(N, s);
    SplitScreen::ScreenLock lock;
    SplitScreen::WriteString(s);
}

void WriteHexString(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t N, bool space) {
    std::string s;
    AppendHexString(buf, pos, N, space, s);
    SplitScreen::ScreenLock lock;
    SplitScreen::WriteString(s);
}

void WriteCard(std::uint32_t N) {
    SplitScreen::ScreenLock lock;
    SplitScreen::WriteString(std::to_string(N));
}

}  // namespace TLSBase
