// HKDF on the library's HMAC.
#include "HKDF.h"

#include <algorithm>
#include <cstring>

#include "HMACG.h"
#include "Wipe.h"

namespace HKDF {

using HMACtype::HMACType;

// Derives keys in two steps over HMACG: Extract condenses the input into one hash-sized key, and
// Expand stretches that key by chaining HMAC outputs. Derive runs both through a stack buffer that
// it wipes. HashLength is the gate for all three, because its 0 makes them return false before any
// HMAC is computed.
std::size_t HashLength(HMACType mac) noexcept {
    switch (mac) {
        case HMACType::hmacsha256: return 32;
        case HMACType::hmacsha384: return 48;
        default: return 0;
    }
}

bool Extract(HMACType mac, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
             std::span<std::uint8_t> prk) {
    const std::size_t hl = HashLength(mac);
    if (hl == 0 || prk.size() < hl) return false;
    // HMAC pads a short key with zeros, so an empty key is the same as HashLength zeros.
    return HMACG::ComputeHMac(mac, salt, ikm, prk.first(hl)) == hl;
}

bool Expand(HMACType mac, std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
            std::span<std::uint8_t> okm) {
    const std::size_t hl = HashLength(mac);
    // The block counter is one byte, so output stops at 255 blocks: 8160 bytes for SHA-256, 12240
    // for SHA-384. The bound also ends the loop before a wrapped i could be used.
    if (hl == 0 || prk.size() < hl || okm.size() > 255 * hl) return false;
    std::uint8_t t[48];
    std::size_t tlen = 0, done = 0;
    // HMAC_Final frees the context, so each round keys a new one.
    for (std::uint8_t i = 1; done < okm.size(); ++i) {
        // T(i) = HMAC(PRK, T(i-1) || info || i)
        HMACG::HMAC_context ctx = HMACG::HMAC_Init(mac, prk.first(hl));
        HMACG::HMAC_Update(ctx, std::span<const std::uint8_t>(t, tlen));
        HMACG::HMAC_Update(ctx, info);
        HMACG::HMAC_Update(ctx, std::span<const std::uint8_t>(&i, 1));
        tlen = HMACG::HMAC_Final(ctx, std::span<std::uint8_t>(t, hl));
        if (tlen != hl) return false;
        // The last block is cut to fit: 42 bytes with SHA-256 take 32, then 10.
        const std::size_t n = std::min(hl, okm.size() - done);
        std::memcpy(okm.data() + done, t, n);
        done += n;
    }
    platform::SecureWipe(t, sizeof t);
    return true;
}

bool Derive(HMACType mac, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
            std::span<const std::uint8_t> info, std::span<std::uint8_t> okm) {
    const std::size_t hl = HashLength(mac);
    // Expand's limit is tested here too, so an oversized request fails before Extract runs.
    if (hl == 0 || okm.size() > 255 * hl) return false;
    std::uint8_t prk[48];
    const bool ok = Extract(mac, salt, ikm, std::span<std::uint8_t>(prk, hl)) &&
                    Expand(mac, std::span<const std::uint8_t>(prk, hl), info, okm);
    platform::SecureWipe(prk, sizeof prk);
    return ok;
}

}  // namespace HKDF
