// The (hash, signature) pairs of TLS 1.2 that this library supports.
#include "TLSSignatures.h"

#include "RSAPSS.h"
#include "TLSRSA.h"

namespace TLSSignatures {

namespace {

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
        default: return HashAlgorithm::sha2_256;
    }
}

bool SupportedSigType(SigType sig) noexcept {
    if (IsPSS(sig)) return true;
    if (sig.sigalg != SignatureAlgorithm::rsa) return false;
    for (HashAlgorithm h : kSupported)
        if (sig.hash == h) return true;
    return false;
}

bool FindFirstSig(SigType& sig) noexcept {
    sig = {kSupported[0], SignatureAlgorithm::rsa};
    return true;
}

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

}  // namespace TLSSignatures
