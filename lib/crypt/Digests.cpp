// Digests as lower-case hexadecimal text.
#include "Digests.h"

namespace Digests {

std::size_t DigestToString(std::size_t N, std::span<const std::uint8_t> digest, std::span<char> result) {
    static constexpr char hex[] = "0123456789abcdef";
    if (N > 64) N = 64;
    if (N > digest.size()) N = digest.size();
    // Rounds an odd size down so no digit pair is split: room for 5 characters gives 2 bytes, and
    // index 4 takes the NUL.
    if (N > result.size() / 2) N = result.size() / 2;
    for (std::size_t i = 0; i < N; ++i) {
        result[2 * i] = hex[digest[i] >> 4];
        result[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    if (2 * N < result.size()) result[2 * N] = '\0';
    return 2 * N;
}

std::string DigestToString(std::span<const std::uint8_t> digest) {
    std::string s(2 * (digest.size() < 64 ? digest.size() : 64), '\0');
    // The span is exactly two characters per byte written, so no NUL is added and the string's
    // length counts digits only.
    DigestToString(digest.size(), digest, std::span<char>(s.data(), s.size()));
    return s;
}

}  // namespace Digests
