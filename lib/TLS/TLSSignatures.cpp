// The (hash, signature) pairs of TLS 1.2 that this library supports, and
// signing and checking with RSA and EC keys.
#include "TLSSignatures.h"

#include <algorithm>

#include "ECDSA.h"
#include "RSAPSS.h"
#include "TLSBase.h"
#include "TLSRSA.h"
#include "Wipe.h"

namespace TLSSignatures {

namespace {

// Turns two-byte signature algorithm codes into a hash, a signature form and a key kind, and signs
// or checks digests with them. ChooseScheme picks a pair from the peer's list; the caller then
// hashes its data with the algorithm DigestHash names for that pair and hands the digest, not the
// data, to Sign or SignatureValid. The overloads taking PrivateKey and PublicKey first compare the
// pair's kind with the key's, then pass RSA work to the RSAKeyType overloads and the rest to
// ECDSA. Failure is reported by an empty signature or false, so callers must test the result.
constexpr HashAlgorithm kSupported[] = {HashAlgorithm::sha1, HashAlgorithm::sha2_256, HashAlgorithm::sha2_512};

const char* HashName(HashAlgorithm h) {
    switch (h) {
        case HashAlgorithm::none: return "none";
        case HashAlgorithm::md5: return "md5";
        case HashAlgorithm::sha1: return "sha1";
        case HashAlgorithm::sha2_224: return "sha224";
        case HashAlgorithm::sha2_256: return "sha256";
        case HashAlgorithm::sha2_384: return "sha384";
        case HashAlgorithm::sha2_512: return "sha512";
    }
    return "???";
}

const char* SigName(SignatureAlgorithm s) {
    switch (s) {
        case SignatureAlgorithm::anonymous: return "anon";
        case SignatureAlgorithm::rsa: return "rsa";
        case SignatureAlgorithm::dsa: return "dsa";
        case SignatureAlgorithm::ecdsa: return "ecdsa";
        case SignatureAlgorithm::rsa_pss_rsae_sha256: return "rsa_pss_rsae_sha256";
        case SignatureAlgorithm::rsa_pss_rsae_sha384: return "rsa_pss_rsae_sha384";
        case SignatureAlgorithm::rsa_pss_rsae_sha512: return "rsa_pss_rsae_sha512";
    }
    return "???";
}

}  // namespace

// For PSS the hash byte is only a marker and the second byte names the whole scheme, so both must
// match. Code that needs a real hash has to ask DigestHash instead of reading sig.hash.
bool IsPSS(SigType sig) noexcept {
    return static_cast<std::uint8_t>(sig.hash) == IntrinsicHash &&
           (sig.sigalg == SignatureAlgorithm::rsa_pss_rsae_sha256 || sig.sigalg == SignatureAlgorithm::rsa_pss_rsae_sha384 ||
            sig.sigalg == SignatureAlgorithm::rsa_pss_rsae_sha512);
}

HashAlgorithm DigestHash(SigType sig) noexcept {
    if (!IsPSS(sig)) return sig.hash;
    switch (sig.sigalg) {
        case SignatureAlgorithm::rsa_pss_rsae_sha384: return HashAlgorithm::sha2_384;
        case SignatureAlgorithm::rsa_pss_rsae_sha512: return HashAlgorithm::sha2_512;
        // Only rsa_pss_rsae_sha256 can reach this, because IsPSS has already ruled out other
        // values.
        default: return HashAlgorithm::sha2_256;
    }
}

// ECDSA with SHA-1 or SHA-224 is not accepted here, so KindOf reports none for such a pair and an
// EC key will not sign with it.
bool IsECDSA(SigType sig) noexcept {
    return sig.sigalg == SignatureAlgorithm::ecdsa &&
           (sig.hash == HashAlgorithm::sha2_256 || sig.hash == HashAlgorithm::sha2_384 ||
            sig.hash == HashAlgorithm::sha2_512);
}

bool SupportedSigType(SigType sig) noexcept {
    if (IsPSS(sig) || IsECDSA(sig)) return true;
    if (sig.sigalg != SignatureAlgorithm::rsa) return false;
    for (HashAlgorithm h : kSupported)
        if (sig.hash == h) return true;
    return false;
}

bool FindFirstSig(SigType& sig) noexcept {
    sig = {kSupported[0], SignatureAlgorithm::rsa};
    return true;
}

// Steps through kSupported by hash alone: sha1, then sha2_256, then sha2_512, then false with sig
// left as it was. A hash outside the table also ends the walk at once.
bool FindNextSig(SigType& sig) noexcept {
    for (std::size_t i = 0; i + 1 < std::size(kSupported); ++i) {
        if (sig.hash == kSupported[i]) {
            sig = {kSupported[i + 1], SignatureAlgorithm::rsa};
            return true;
        }
    }
    return false;
}

void AppendSigName(SigType sig, std::string& message) {
    // A PSS name already includes its hash, while other pairs are joined, as in "sha256_rsa".
    if (IsPSS(sig)) {
        message += SigName(sig.sigalg);
        return;
    }
    message += HashName(sig.hash);
    message += '_';
    message += SigName(sig.sigalg);
}

Bytes Sign(SigType sig, std::span<const std::uint8_t> digest, const RSAKeys::RSAKeyType& privatekey) {
    if (IsPSS(sig)) {
        Bytes signature;
        // Clearing drops anything written before a failure, so that empty reliably means no
        // signature.
        if (!RSAPSS::SignDigest(DigestHash(sig), digest, privatekey, signature)) signature.clear();
        return signature;
    }
    return TLSRSA::Sign(sig.hash, digest, privatekey);
}

bool SignatureValid(SigType sig, std::span<const std::uint8_t> digest, const RSAKeys::RSAKeyType& publickey,
                    std::span<const std::uint8_t> signature, TransLog::LogRef) {
    if (IsPSS(sig)) return RSAPSS::VerifyDigest(DigestHash(sig), digest, publickey, signature);
    return TLSRSA::CheckSignature(sig.hash, digest, publickey, signature);
}

std::string_view KeyKindName(KeyKind k) noexcept {
    switch (k) {
        case KeyKind::rsa: return "RSA";
        case KeyKind::ec: return "EC";
        default: return "no";
    }
}

KeyKind KindOf(SigType sig) noexcept {
    // ECDSA must be tested first: SupportedSigType accepts it too, and would label it RSA.
    if (IsECDSA(sig)) return KeyKind::ec;
    return SupportedSigType(sig) ? KeyKind::rsa : KeyKind::none;
}

KeyKind KindFor(TLSKeyExchange::KeyExchangeAlgorithm kx) noexcept {
    using KX = TLSKeyExchange::KeyExchangeAlgorithm;
    switch (kx) {
        case KX::RSA:
        case KX::DH_RSA:
        case KX::DHE_RSA:
        case KX::ECDHE_RSA: return KeyKind::rsa;
        case KX::ECDHE_ECDSA: return KeyKind::ec;
        // Anonymous key exchange lands here; the server's suite choice reads none as no demand on
        // the certificate's key.
        default: return KeyKind::none;
    }
}

void PublicKey::Clear() {
    kind = KeyKind::none;
    RSAKeys::DiscardKey(rsa);
    ec = ECKeys::PublicKey{};
}

// Compares public halves only, so it shows that the key pair belongs together without using the
// private exponent. The RSA numbers are tested for presence before Cmp sees them, and an empty EC
// point never matches.
bool Matches(const PrivateKey& priv, const PublicKey& pub) {
    if (priv.kind != pub.kind) return false;
    switch (priv.kind) {
        case KeyKind::rsa:
            return priv.rsa.n && priv.rsa.publicExp && pub.rsa.n && pub.rsa.publicExp &&
                   BigNum::Cmp(priv.rsa.n, pub.rsa.n) == 0 && BigNum::Cmp(priv.rsa.publicExp, pub.rsa.publicExp) == 0;
        case KeyKind::ec:
            return priv.ec.curve == pub.ec.curve && !pub.ec.point.empty() && priv.ec.publicPoint == pub.ec.point;
        default: return false;
    }
}

Bytes Sign(SigType sig, std::span<const std::uint8_t> digest, const PrivateKey& key) {
    if (KindOf(sig) != key.kind) return {};
    if (key.kind == KeyKind::rsa) return Sign(sig, digest, key.rsa);
    // RFC 6979 §3.6: fresh bytes mixed into the nonce, so that a fault or a
    // repeated digest never repeats a nonce and a weak generator alone
    // never reveals one.
    std::uint8_t extra[32];
    TLSBase::GenerateRandom(extra);
    Bytes signature;
    const bool ok = ECDSA::SignDigest(key.ec.curve, DigestHash(sig), key.ec.d, digest, extra, signature);
    // Wiped before the result is examined, so success and failure both leave no nonce input on the
    // stack.
    platform::SecureWipe(extra, sizeof extra);
    if (!ok) signature.clear();
    return signature;
}

bool SignatureValid(SigType sig, std::span<const std::uint8_t> digest, const PublicKey& key,
                    std::span<const std::uint8_t> signature, TransLog::LogRef logID) {
    if (KindOf(sig) != key.kind) return false;
    if (key.kind == KeyKind::rsa) return SignatureValid(sig, digest, key.rsa, signature, logID);
    return ECDSA::VerifyDigest(key.ec.curve, key.ec.point, digest, signature);
}

bool ChooseScheme(std::span<const std::uint16_t> offered, KeyKind kind, ECCurves::CurveId curve, SigType& out) {
    auto pair = [](std::uint16_t code) {
        return SigType{static_cast<HashAlgorithm>(code >> 8), static_cast<SignatureAlgorithm>(code & 0xFF)};
    };
    if (kind == KeyKind::ec) {
        // The hash of the curve keeps the signature as strong as the key and
        // is the one scheme a TLS 1.3 peer would accept for it.
        const HashAlgorithm own = ECDSA::CurveHash(curve);
        // The code sought is the hash byte followed by 3 for ecdsa: with sha2_256, which is 4,
        // that is 0x0403.
        const auto it = std::find(offered.begin(), offered.end(),
                                  static_cast<std::uint16_t>(static_cast<unsigned>(own) << 8 | 3));
        if (it != offered.end() && IsECDSA(pair(*it))) {
            out = pair(*it);
            return true;
        }
    }
    // Reached by RSA keys, and by EC keys whose preferred hash was not offered. The peer's order
    // decides: for an RSA key, 0x0403 then 0x0401 skips the ECDSA pair and yields sha2_256 with
    // rsa. If nothing fits, out stays untouched.
    for (const std::uint16_t code : offered) {
        const SigType s = pair(code);
        if (kind != KeyKind::none && KindOf(s) == kind) {
            out = s;
            return true;
        }
    }
    return false;
}

}  // namespace TLSSignatures
