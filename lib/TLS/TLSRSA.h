// RSA for TLS: PKCS #1 v1.5 encryption of the pre-master secret, the server's
// decryption with the RFC 5246 §7.4.7.1 countermeasure, and EMSA-PKCS1-v1_5
// signatures (RFC 8017).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "HashAlgs.h"
#include "RSAKeys.h"
#include "TLSSecret.h"

namespace TLSRSA {

using TLSSecret::Bytes;
using TLSSecret::SecretBytes;

inline constexpr std::size_t PreMasterLength = 48;

// Length of the modulus in bytes, without leading zero bytes; 0 without n.
std::size_t RSAKeySize(const RSAKeys::RSAKeyType& key);

// RSAES-PKCS1-v1_5: 00 02, k - L - 3 non-zero random bytes from the OS, 00,
// the message; raised to e and written as exactly k bytes. Empty when the
// message is longer than k - 11 or the key is incomplete.
Bytes PKCS1Encrypt(const RSAKeys::RSAKeyType& key, std::span<const std::uint8_t> message);

// The client's pre-master secret: the offered version, then 46 random bytes.
SecretBytes MakePreMasterSecret(std::uint8_t major, std::uint8_t minor);

// Server side of the RSA key exchange. Always returns 48 bytes: the
// decrypted pre-master secret when the block is well formed, holds exactly
// 48 bytes and begins with the version the client offered in its hello;
// otherwise client_version followed by 46 random bytes. The choice is made
// without a branch or a memory access that depends on the secret, and no
// failure is reported, so a peer cannot tell the cases apart (Bleichenbacher).
SecretBytes DecryptPreMasterSecret(const RSAKeys::RSAKeyType& key, std::span<const std::uint8_t> encrypted,
                                   std::uint8_t client_major, std::uint8_t client_minor);

// Plain RSAES-PKCS1-v1_5 decryption, for tests and tools only: its result
// is a padding oracle and must never reach a peer.
bool PKCS1Decrypt(const RSAKeys::RSAKeyType& key, std::span<const std::uint8_t> encrypted, SecretBytes& message);

// EM = 00 01 FF..FF 00 DigestInfo(hash) digest, k bytes. FALSE for a hash
// without a listed DigestInfo (md5, sha1, sha2_256, sha2_512), a digest of
// the wrong length, or k too small (fewer than 8 bytes of FF).
bool EncodeEMSA(HashAlgs::HashAlgorithm hash, std::span<const std::uint8_t> digest, std::size_t k, Bytes& EM);

// EM raised to d (blinded and checked by the RSA module), k bytes. Empty
// when encoding or the private operation fails.
Bytes Sign(HashAlgs::HashAlgorithm hash, std::span<const std::uint8_t> digest, const RSAKeys::RSAKeyType& privatekey);

// TRUE when the signature is exactly k bytes, below n, and s^e mod n equals
// the encoding of this digest byte for byte. No parsing of the recovered
// block takes place, so no loosely formed DigestInfo can pass.
bool CheckSignature(HashAlgs::HashAlgorithm hash, std::span<const std::uint8_t> digest,
                    const RSAKeys::RSAKeyType& publickey, std::span<const std::uint8_t> signature);

}  // namespace TLSRSA
