// The (hash, signature) pairs of TLS 1.2 that this library supports, the
// keys that make and check them (RSA or EC), and signing and checking with
// them.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ECKeys.h"
#include "HashAlgs.h"
#include "RSAKeys.h"
#include "TLSKeyExchange.h"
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

// TRUE exactly for rsa with sha1, sha2_256 or sha2_512, the three
// rsa_pss_rsae schemes, and ecdsa with sha2_256, sha2_384 or sha2_512.
bool SupportedSigType(SigType sig) noexcept;

// An rsa_pss_rsae scheme (hash byte 8, signature 4..6).
bool IsPSS(SigType sig) noexcept;
// ecdsa with one of the supported hashes.
bool IsECDSA(SigType sig) noexcept;
// The hash the signed data is digested with: sig.hash, or a PSS scheme's own.
HashAlgorithm DigestHash(SigType sig) noexcept;
// The three PSS schemes, strongest hash last, as a client offers them
// ahead of the PKCS #1 v1.5 pairs.
inline constexpr SigType PSSSchemes[] = {
    {static_cast<HashAlgorithm>(IntrinsicHash), SignatureAlgorithm::rsa_pss_rsae_sha256},
    {static_cast<HashAlgorithm>(IntrinsicHash), SignatureAlgorithm::rsa_pss_rsae_sha384},
    {static_cast<HashAlgorithm>(IntrinsicHash), SignatureAlgorithm::rsa_pss_rsae_sha512},
};

// The ECDSA pairs a client offers, each with the hash of one curve first:
// on the wire they read as ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384
// and ecdsa_secp521r1_sha512; TLS 1.2 lets any of them go with any curve.
inline constexpr SigType ECDSASchemes[] = {
    {HashAlgorithm::sha2_256, SignatureAlgorithm::ecdsa},
    {HashAlgorithm::sha2_384, SignatureAlgorithm::ecdsa},
    {HashAlgorithm::sha2_512, SignatureAlgorithm::ecdsa},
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

// ---------------------------------------------------------------- keys of either kind

enum class KeyKind : std::uint8_t { none, rsa, ec };
std::string_view KeyKindName(KeyKind k) noexcept;

// The kind of key a scheme signs with (none for an unsupported one).
KeyKind KindOf(SigType sig) noexcept;
// The kind of key the server's certificate must hold for a key exchange
// (none: anonymous, no certificate).
KeyKind KindFor(TLSKeyExchange::KeyExchangeAlgorithm kx) noexcept;

// A public key as a certificate carries it.
struct PublicKey {
    KeyKind kind = KeyKind::none;
    RSAKeys::RSAKeyType rsa;
    ECKeys::PublicKey ec;
    PublicKey() = default;
    PublicKey(PublicKey&&) = default;
    PublicKey& operator=(PublicKey&&) = default;
    ~PublicKey() { RSAKeys::DiscardKey(rsa); }
    void Clear();
};

// A private key as a server holds it; the EC scalar wipes itself.
struct PrivateKey {
    KeyKind kind = KeyKind::none;
    RSAKeys::RSAKeyType rsa;
    ECKeys::PrivateKey ec;
    PrivateKey() = default;
    PrivateKey(PrivateKey&&) = default;
    PrivateKey& operator=(PrivateKey&&) = default;
    ~PrivateKey() { RSAKeys::DiscardKey(rsa); }
};

// The private key belongs to the public one (same modulus and exponent, or
// same curve and point).
bool Matches(const PrivateKey& priv, const PublicKey& pub);

// Signature of the digest (made with DigestHash(sig)) with a key of the
// scheme's kind: RSA as above, ECDSA in DER with a hedged RFC 6979 nonce.
// Empty when the scheme does not fit the key or signing fails.
Bytes Sign(SigType sig, std::span<const std::uint8_t> digest, const PrivateKey& key);

// The check that goes with it: FALSE for a scheme that does not fit the
// key, an unsupported one, or a signature that does not verify (ECDSA only
// in strict DER).
bool SignatureValid(SigType sig, std::span<const std::uint8_t> digest, const PublicKey& key,
                    std::span<const std::uint8_t> signature, TransLog::LogRef logID);

// The server's choice among the client's signature_algorithms (2-byte
// codes, the client's order) for a key of this kind: the client's first
// supported pair that fits the key, except that an EC key takes the pair
// whose hash goes with its curve wherever the client lists it. FALSE when
// none fits.
bool ChooseScheme(std::span<const std::uint16_t> offered, KeyKind kind, ECCurves::CurveId curve, SigType& out);

}  // namespace TLSSignatures
