// The (hash, signature) pairs of TLS 1.2 that this library supports, and
// signing and checking with them.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "HashAlgs.h"
#include "RSAKeys.h"
#include "TLSSecret.h"
#include "TransLog.h"

namespace TLSSignatures {

using HashAlgs::HashAlgorithm;
using TLSSecret::Bytes;

// TLS SignatureAlgorithm codes.
// 4..6 are the low bytes of rsa_pss_rsae_sha256/384/512 (RFC 8446 §4.2.3),
// which TLS 1.2 carries with the "hash" byte 8 (intrinsic).
enum class SignatureAlgorithm : std::uint8_t {
    anonymous = 0,
    rsa = 1,
    dsa = 2,
    ecdsa = 3,
    rsa_pss_rsae_sha256 = 4,
    rsa_pss_rsae_sha384 = 5,
    rsa_pss_rsae_sha512 = 6,
};
inline constexpr std::uint8_t IntrinsicHash = 8;

// SignatureAndHashAlgorithm: hash, then signature, as on the wire.
struct SigType {
    HashAlgorithm hash = HashAlgorithm::sha1;
    SignatureAlgorithm sigalg = SignatureAlgorithm::rsa;
};

// TRUE exactly for rsa with sha1, sha2_256 or sha2_512, and the three
// rsa_pss_rsae schemes.
bool SupportedSigType(SigType sig) noexcept;

// An rsa_pss_rsae scheme (hash byte 8, signature 4..6).
bool IsPSS(SigType sig) noexcept;
// The hash the signed data is digested with: sig.hash, or a PSS scheme's own.
HashAlgorithm DigestHash(SigType sig) noexcept;
// The three PSS schemes, strongest hash last, as a client offers them
// ahead of the PKCS #1 v1.5 pairs.
inline constexpr SigType PSSSchemes[] = {
    {static_cast<HashAlgorithm>(IntrinsicHash), SignatureAlgorithm::rsa_pss_rsae_sha256},
    {static_cast<HashAlgorithm>(IntrinsicHash), SignatureAlgorithm::rsa_pss_rsae_sha384},
    {static_cast<HashAlgorithm>(IntrinsicHash), SignatureAlgorithm::rsa_pss_rsae_sha512},
};

// The supported PKCS #1 v1.5 pairs in increasing hash order: (2,1), (4,1), (6,1).
bool FindFirstSig(SigType& sig) noexcept;
bool FindNextSig(SigType& sig) noexcept;

// "sha256_rsa" and the like; "???" for unknown parts.
void AppendSigName(SigType sig, std::string& message);

// RSA signature (PKCS #1 v1.5 or PSS as sig says) of the digest made with
// DigestHash(sig); empty on failure.
Bytes Sign(SigType sig, std::span<const std::uint8_t> digest, const RSAKeys::RSAKeyType& privatekey);

// RSA check (PKCS #1 v1.5 or PSS as sig says) with DigestHash(sig); FALSE
// for an unsupported hash.
bool SignatureValid(SigType sig, std::span<const std::uint8_t> digest, const RSAKeys::RSAKeyType& publickey,
                    std::span<const std::uint8_t> signature, TransLog::LogRef logID);

}  // namespace TLSSignatures
