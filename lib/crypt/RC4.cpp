// RC4 stream cipher with a discard offset.
#include "RC4.h"

#include <cstring>

#include "CryptUtil.h"

namespace RC4 {

// i and j are kept with the table so that a later call continues the keystream where the last one
// stopped.
struct StateRecord {
    std::uint32_t i, j;
    std::uint8_t S[256];
};

// Defined here because StateRecord is an incomplete type in the header.
void StateDelete::operator()(StateRecord* p) const noexcept { CryptUtil::WipeDelete<StateRecord>{}(p); }

namespace {

// Example: with i = 0, j = 0, S[1] = 2 and S[2] = 5, i becomes 1 and j 2, the two entries swap,
// and S[7] is returned.
inline std::uint8_t Next(std::uint32_t& i, std::uint32_t& j, std::uint8_t* S) noexcept {
    i = (i + 1) & 0xFF;
    const std::uint32_t si = S[i];
    j = (j + si) & 0xFF;
    const std::uint32_t sj = S[j];
    S[i] = static_cast<std::uint8_t>(sj);
    S[j] = static_cast<std::uint8_t>(si);
    return S[(si + sj) & 0xFF];
}

// Eight keystream bytes are gathered into one word and applied with one
// XOR; the byte-wise tail handles the rest.
void Crypt(StateRecord& st, const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
    std::uint32_t i = st.i, j = st.j;
    std::uint8_t* S = st.S;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t ks = 0;
        // Keystream byte b goes to bits 8*b and up, which on a little-endian machine is byte b of
        // the word loaded from the input.
        for (int b = 0; b < 8; ++b) ks |= std::uint64_t(Next(i, j, S)) << (8 * b);
        std::uint64_t x;
        std::memcpy(&x, in + k, 8);
        x ^= ks;
        std::memcpy(out + k, &x, 8);
    }
    for (; k < n; ++k) out[k] = in[k] ^ Next(i, j, S);
    st.i = i;
    st.j = j;
}

void Discard(StateRecord& st, std::uint32_t n) noexcept {
    std::uint32_t i = st.i, j = st.j;
    while (n-- > 0) Next(i, j, st.S);
    st.i = i;
    st.j = j;
}

}  // namespace

RC4state RC4Init(std::uint32_t offset, std::span<const std::uint8_t> key) {
    if (key.empty()) return nullptr;
    RC4state st(new StateRecord());
    for (std::uint32_t k = 0; k < 256; ++k) st->S[k] = static_cast<std::uint8_t>(k);
    std::uint32_t j = 0;
    const std::size_t len = key.size();
    for (std::uint32_t k = 0, m = 0; k < 256; ++k) {
        std::uint8_t t = st->S[k];
        j = (j + t + key[m]) & 0xFF;
        st->S[k] = st->S[j];
        st->S[j] = t;
        // m wraps to repeat a short key: 16 bytes are gone through 16 times.
        if (++m == len) m = 0;
    }
    st->i = 0;
    // The j of the key schedule is not carried over; keystream generation starts from 0.
    st->j = 0;
    Discard(*st, offset);
    return st;
}

// The record advances although the handle is const, so a message may be split over several calls
// with the same result.
bool Encrypt(const RC4state& state, std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    if (!state || output.size() < input.size()) return false;
    if (!input.empty()) Crypt(*state, input.data(), output.data(), input.size());
    return true;
}

void RC4Close(RC4state& state) noexcept { state.reset(); }

}  // namespace RC4
