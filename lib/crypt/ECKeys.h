// EC keys on the named curves P-256 and P-384 as they are stored and sent:
// private keys in SEC 1 form ("EC PRIVATE KEY", RFC 5915) or PKCS #8
// ("PRIVATE KEY", RFC 5208 with id-ecPublicKey), public keys as
// SubjectPublicKeyInfo (RFC 5480), in DER or PEM. Input must be strict DER;
// explicit curve parameters and other curves are refused with the reason.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ECCurves.h"

namespace ECKeys {

using ECCurves::Bytes;
using ECCurves::CurveId;
using ECCurves::SecretBytes;

struct PrivateKey {
    CurveId curve = CurveId::P256;
    SecretBytes d;       // FieldBytes big-endian, 0 < d < n
    Bytes publicPoint;   // uncompressed, d*G
};

struct PublicKey {
    CurveId curve = CurveId::P256;
    Bytes point;  // uncompressed, validated on the curve
};

// The first private key of a PEM text (SEC 1 or PKCS #8 block). A public
// key stored beside the private one must equal d*G.
bool ParsePrivateKeyPEM(std::string_view text, PrivateKey& key, std::string& error);
bool ParseSEC1(std::span<const std::uint8_t> der, PrivateKey& key, std::string& error);
bool ParsePKCS8(std::span<const std::uint8_t> der, PrivateKey& key, std::string& error);

// SubjectPublicKeyInfo, in DER (as in a certificate) or a "PUBLIC KEY" PEM block.
bool ParsePublicKeyDER(std::span<const std::uint8_t> der, PublicKey& key, std::string& error);
bool ParsePublicKeyPEM(std::string_view text, PublicKey& key, std::string& error);

}  // namespace ECKeys
