// The TLS 1.2 pseudo-random function and the derivations built on it.
#include "TLSPRF.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "HMACG.h"
#include "TLSSecret.h"
#include "Wipe.h"

namespace TLSPRF {

namespace {

// Any value other than tls_prf_384 falls through to HMAC-SHA-256, so an algorithm added to the
// enum needs its own case here.
HMACtype::HMACType MacOf(PRFAlgorithm a) {
    return a == PRFAlgorithm::tls_prf_384 ? HMACtype::HMACType::hmacsha384 : HMACtype::HMACType::hmacsha256;
}

}  // namespace

// Each round yields one HMAC output, and the last is cut to fit. A 48-byte master secret takes two
// SHA-256 rounds (32 + 16 bytes) but a single SHA-384 round. An empty result skips the loop.
void PRF(PRFAlgorithm prf_alg, std::span<const std::uint8_t> secret, std::string_view label,
         std::span<const std::uint8_t> seed, std::span<std::uint8_t> result) {
    const HMACtype::HMACType mt = MacOf(prf_alg);
    const std::size_t hlen = HMACtype::MACLength(mt);
    // The string_view carries no terminating NUL, so exactly the label's characters precede the
    // seed.
    TLSSecret::SecretBytes labelSeed(label.begin(), label.end());
    labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());

    // A(1) = HMAC(secret, label || seed), A(i) = HMAC(secret, A(i-1)).
    std::array<std::uint8_t, 64> A{}, block{};
    // A and block are 64 bytes wide, but only the first hlen bytes (32 or 48) hold data.
    HMACG::ComputeHMac(mt, secret, labelSeed, std::span<std::uint8_t>(A.data(), hlen));
    std::size_t done = 0;
    while (done < result.size()) {
        // Output block i is HMAC(secret, A(i) || label || seed), and each round starts a new
        // context keyed with the secret.
        HMACG::HMAC_context ctx = HMACG::HMAC_Init(mt, secret);
        HMACG::HMAC_Update(ctx, std::span<const std::uint8_t>(A.data(), hlen));
        HMACG::HMAC_Update(ctx, labelSeed);
        HMACG::HMAC_Final(ctx, std::span<std::uint8_t>(block.data(), hlen));
        const std::size_t n = std::min(hlen, result.size() - done);
        std::memcpy(result.data() + done, block.data(), n);
        done += n;
        // A(i+1) is needed only if another block follows. It goes into a separate buffer so that
        // the HMAC never writes over its own input.
        if (done < result.size()) {
            std::array<std::uint8_t, 64> next{};
            HMACG::ComputeHMac(mt, secret, std::span<const std::uint8_t>(A.data(), hlen),
                               std::span<std::uint8_t>(next.data(), hlen));
            A = next;
            platform::SecureWipe(next.data(), next.size());
        }
    }
    platform::SecureWipe(A.data(), A.size());
    platform::SecureWipe(block.data(), block.size());
}

void ComputeMasterSecret(PRFAlgorithm prf_alg, std::span<const std::uint8_t> premaster,
                         std::span<const std::uint8_t, RandomLength> client_random,
                         std::span<const std::uint8_t, RandomLength> server_random,
                         std::span<std::uint8_t, MasterSecretLength> master) {
    // Client random first, the reverse of GenerateKeyBlock. Both randoms have the same type, so
    // the compiler does not notice swapped arguments; the two peers would simply derive different
    // secrets.
    std::array<std::uint8_t, 2 * RandomLength> seed;
    std::copy(client_random.begin(), client_random.end(), seed.begin());
    std::copy(server_random.begin(), server_random.end(), seed.begin() + RandomLength);
    PRF(prf_alg, premaster, "master secret", seed, master);
}

// The session hash takes the place of both randoms, which ties the master secret to the handshake
// transcript.
void ComputeExtendedMasterSecret(PRFAlgorithm prf_alg, std::span<const std::uint8_t> premaster,
                                 std::span<const std::uint8_t> session_hash,
                                 std::span<std::uint8_t, MasterSecretLength> master) {
    PRF(prf_alg, premaster, "extended master secret", session_hash, master);
}

void GenerateKeyBlock(PRFAlgorithm prf_alg, std::span<const std::uint8_t, MasterSecretLength> master,
                      std::span<const std::uint8_t, RandomLength> server_random,
                      std::span<const std::uint8_t, RandomLength> client_random, std::span<std::uint8_t> key_block) {
    // Server random first here, and the parameters follow that order too, unlike
    // ComputeMasterSecret.
    std::array<std::uint8_t, 2 * RandomLength> seed;
    std::copy(server_random.begin(), server_random.end(), seed.begin());
    std::copy(client_random.begin(), client_random.end(), seed.begin() + RandomLength);
    PRF(prf_alg, master, "key expansion", seed, key_block);
}

// The flag names the side whose Finished message is computed, so checking a peer's message takes
// the peer's role. The 12 bytes come from the first HMAC block.
void CalculateFinishedData(PRFAlgorithm prf_alg, std::span<const std::uint8_t, MasterSecretLength> master,
                           bool server, std::span<const std::uint8_t> handshake_hash,
                           std::span<std::uint8_t, VerifyDataLength> verify_data) {
    PRF(prf_alg, master, server ? "server finished" : "client finished", handshake_hash, verify_data);
}

}  // namespace TLSPRF
