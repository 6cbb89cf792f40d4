// Streaming of a block cipher shared by AES and DES: input in pieces of any
// length, whole blocks out as soon as they are complete, the last decrypted
// block held back while PKCS #7 padding may still have to be removed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace CipherStream {

template <std::size_t BS>
struct StreamState {
    bool decrypt;
    bool CBC;
    bool fullpadding;
    bool blockwaiting;    // held holds a decrypted block not yet written
    std::uint32_t incount;  // bytes collected in inbuff
    alignas(16) std::uint8_t inbuff[BS];
    alignas(16) std::uint8_t chain[BS];  // CBC chaining value, starts as the IV
    alignas(16) std::uint8_t held[BS];
};

template <std::size_t BS>
std::size_t ProcessSize(const StreamState<BS>& s, std::size_t len) noexcept {
    if (len == 0) return 0;
    std::size_t n = (s.incount + len) / BS;
    std::size_t out = (s.blockwaiting ? BS : 0) + n * BS;
    if (s.decrypt && s.fullpadding && n > 0) out -= BS;
    return out;
}

template <std::size_t BS>
std::size_t FinalSize(const StreamState<BS>& s) noexcept {
    if (s.decrypt) return s.blockwaiting ? BS : 0;
    return (s.fullpadding || s.incount > 0) ? BS : 0;
}

// Output must not overlap input, except the very same bytes when nothing is
// pending or held (then every block is read before its place is written).
inline bool OverlapRefused(const std::uint8_t* in, std::size_t inlen, const std::uint8_t* out,
                           std::size_t outlen, bool sameAllowed) noexcept {
    if (inlen == 0 || outlen == 0) return false;
    auto a = reinterpret_cast<std::uintptr_t>(in);
    auto b = reinterpret_cast<std::uintptr_t>(out);
    if (a == b) return !sameAllowed;
    return a < b + outlen && b < a + inlen;
}

// blocks(in, out, n): the cipher in its mode over n whole blocks, updating
// s.chain for CBC; in and out may be the same.
template <std::size_t BS, typename Blocks>
bool Process(StreamState<BS>& s, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
             std::size_t& outpos, Blocks&& blocks) {
    // An empty push changes nothing: releasing a held block here would keep
    // its padding from being removed at the end.
    if (input.empty()) return true;
    const std::size_t need = ProcessSize(s, input.size());
    if (outpos > output.size() || output.size() - outpos < need) return false;
    std::uint8_t* out = output.data() + outpos;
    if (OverlapRefused(input.data(), input.size(), out, need, s.incount == 0 && !s.blockwaiting))
        return false;

    const bool hold = s.decrypt && s.fullpadding;
    const std::uint8_t* in = input.data();
    std::size_t len = input.size();
    if (s.blockwaiting) {
        std::memcpy(out, s.held, BS);
        out += BS;
        s.blockwaiting = false;
    }
    if (s.incount > 0) {
        std::size_t take = BS - s.incount < len ? BS - s.incount : len;
        std::memcpy(s.inbuff + s.incount, in, take);
        s.incount += static_cast<std::uint32_t>(take);
        in += take;
        len -= take;
        if (s.incount < BS) {
            outpos = static_cast<std::size_t>(out - output.data());
            return true;
        }
        s.incount = 0;
        if (hold && len < BS) {
            blocks(s.inbuff, s.held, 1);
            s.blockwaiting = true;
        } else {
            blocks(s.inbuff, out, 1);
            out += BS;
        }
    }
    const std::size_t n = len / BS;
    if (n > 0) {
        if (hold) {
            if (n > 1) blocks(in, out, n - 1);
            out += (n - 1) * BS;
            blocks(in + (n - 1) * BS, s.held, 1);
            s.blockwaiting = true;
        } else {
            blocks(in, out, n);
            out += n * BS;
        }
    }
    const std::size_t rest = len - n * BS;
    if (rest > 0) {
        std::memcpy(s.inbuff, in + n * BS, rest);
        s.incount = static_cast<std::uint32_t>(rest);
    }
    outpos = static_cast<std::size_t>(out - output.data());
    return true;
}

// Writes what remains. pendingSpoilsPadding: a held block is returned whole
// when incomplete input is pending (the DES rule).
template <std::size_t BS, typename Blocks>
bool Final(StreamState<BS>& s, std::span<std::uint8_t> output, std::size_t& outpos, bool pendingSpoilsPadding,
           Blocks&& blocks) {
    const std::size_t need = FinalSize(s);
    if (outpos > output.size() || output.size() - outpos < need) return false;
    std::uint8_t* out = output.data() + outpos;
    if (!s.decrypt) {
        if (s.fullpadding) {
            const std::uint8_t p = static_cast<std::uint8_t>(BS - s.incount);
            std::memset(s.inbuff + s.incount, p, p);
        } else if (s.incount > 0) {
            std::memset(s.inbuff + s.incount, 0, BS - s.incount);
        } else {
            return true;
        }
        blocks(s.inbuff, out, 1);
        outpos += BS;
        return true;
    }
    if (!s.blockwaiting) return true;
    // PKCS #7 check without branches on the block's contents; a bad pad
    // returns the whole block.
    const std::uint32_t v = s.held[BS - 1];
    std::uint32_t bad = ((v - 1) >> 8) & 1;               // v == 0
    bad |= (static_cast<std::uint32_t>(BS - v) >> 31) & 1;  // v > BS
    for (std::size_t i = 0; i < BS; ++i) {
        const std::uint32_t inPad = (static_cast<std::uint32_t>(BS - 1 - i) - v) >> 31;
        const std::uint32_t differs = ((static_cast<std::uint32_t>(s.held[i] ^ v)) + 0xFF) >> 8;
        bad |= inPad & differs;
    }
    if (pendingSpoilsPadding && s.incount > 0) bad = 1;
    const std::size_t len = BS - (v & (bad - 1));
    std::memcpy(out, s.held, len);
    outpos += len;
    return true;
}

}  // namespace CipherStream
