// RSASSA-PSS (RFC 8017 section 8.1, EMSA-PSS of section 9.1) with MGF1 over
// the message hash and a salt as long as the hash, the parameters that TLS
// names rsa_pss_rsae_sha256/384/512.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "HashAlgs.h"
#include "RSAKeys.h"

namespace RSAPSS {

using Bytes = std::vector<std::uint8_t>;

// Signs a digest (HashLength(hash) bytes) with a fresh salt from the OS; the
// private operation is the RSA module's, blinded and checked. FALSE for a
// hash other than SHA-256/384/512, a digest of the wrong length, a modulus
// too short for the encoding, or a failed private operation.
bool SignDigest(HashAlgs::HashAlgorithm hash, std::span<const std::uint8_t> digest, const RSAKeys::RSAKeyType& key,
                Bytes& signature);

// TRUE when the signature is exactly as long as the modulus, below it, and
// its EMSA-PSS encoding is consistent with the digest (salt of hash length).
bool VerifyDigest(HashAlgs::HashAlgorithm hash, std::span<const std::uint8_t> digest,
                  const RSAKeys::RSAKeyType& key, std::span<const std::uint8_t> signature);

// The same over a message, hashed here.
bool Sign(HashAlgs::HashAlgorithm hash, std::span<const std::uint8_t> message, const RSAKeys::RSAKeyType& key,
          Bytes& signature);
bool Verify(HashAlgs::HashAlgorithm hash, std::span<const std::uint8_t> message, const RSAKeys::RSAKeyType& key,
            std::span<const std::uint8_t> signature);

}  // namespace RSAPSS
