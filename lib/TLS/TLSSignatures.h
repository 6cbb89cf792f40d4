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
enum class SignatureAlgorithm : std::uint8_t { anonymous = 0, rsa = 1, dsa = 2, ecdsa = 3 };

// SignatureAndHashAlgorithm: hash, then signature, as on the wire.
struct SigType {
    HashAlgorithm hash = HashAlgorithm::sha1;
    SignatureAlgorithm sigalg = SignatureAlgorithm::rsa;
};

// TRUE exactly for rsa with sha1, sha2_256 or sha2_512.
bool SupportedSigType(SigType sig) noexcept;

// The supported pairs in increasing hash order: (2,1), (4,1), (6,1).
bool FindFirstSig(SigType& sig) noexcept;
bool FindNextSig(SigType& sig) noexcept;

// "sha256_rsa" and the like; "???" for unknown parts.
void AppendSigName(SigType sig, std::string& message);

// RSA signature of the digest made with the hash of sig; empty on failure.
Bytes Sign(SigType sig, std::span<const std::uint8_t> digest, const RSAKeys::RSAKeyType& privatekey);

// RSA check with the hash of sig (the signature algorithm is taken to be
// RSA); FALSE for an unsupported hash.
bool SignatureValid(SigType sig, std::span<const std::uint8_t> digest, const RSAKeys::RSAKeyType& publickey,
                    std::span<const std::uint8_t> signature, TransLog::LogRef logID);

}  // namespace TLSSignatures
