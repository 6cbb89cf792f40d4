// The (hash, signature) pairs of TLS 1.2 that this library supports.
#include "TLSSignatures.h"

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
    }
    return "???";
}

}  // namespace

bool SupportedSigType(SigType sig) noexcept {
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
    message += HashName(sig.hash);
    message += '_';
    message += SigName(sig.sigalg);
}

Bytes Sign(SigType sig, std::span<const std::uint8_t> digest, const RSAKeys::RSAKeyType& privatekey) {
    return TLSRSA::Sign(sig.hash, digest, privatekey);
}

bool SignatureValid(SigType sig, std::span<const std::uint8_t> digest, const RSAKeys::RSAKeyType& publickey,
                    std::span<const std::uint8_t> signature, TransLog::LogRef) {
    return TLSRSA::CheckSignature(sig.hash, digest, publickey, signature);
}

}  // namespace TLSSignatures
