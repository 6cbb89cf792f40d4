// Certificates and keys for the handshake: per-domain chains and private
// keys (RSA or EC) of a server (PEM files converted to DER on the fly), and
// the client's check of a server's certificate chain against its caller's
// trust anchors.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Domains.h"
#include "HashAlgs.h"
#include "ECKeys.h"
#include "RSAKeys.h"
#include "TLSSecret.h"
#include "TLSSignatures.h"
#include "TransLog.h"

namespace TLSCertificates {

using TLSSecret::Bytes;
using TLSSecret::SecretBytes;

// ---------------------------------------------------------------- X.509

// The parts of an X.509 certificate (RFC 5280) the client's check needs.
// Views point into `der`, so the record owns its bytes.
struct Certificate {
    Bytes der;
    std::span<const std::uint8_t> tbs;        // TBSCertificate, the signed bytes
    std::span<const std::uint8_t> issuer;     // Name, whole element
    std::span<const std::uint8_t> subject;    // Name, whole element
    std::span<const std::uint8_t> sigAlgTBS;  // AlgorithmIdentifier inside the TBS
    std::span<const std::uint8_t> sigAlg;     // AlgorithmIdentifier after it
    std::vector<std::uint32_t> sigOID;
    Bytes signature;
    std::int64_t notBefore = 0;  // seconds since 1970, UTC
    std::int64_t notAfter = 0;
    std::vector<std::uint32_t> keyOID;
    Bytes modulus;  // RSA public key, when keyOID is rsaEncryption
    Bytes exponent;
    // EC public key, when keyOID is id-ecPublicKey on a named curve this
    // library has (P-256, P-384) and the point lies on it.
    bool hasECKey = false;
    ECKeys::PublicKey ecKey;
    bool isCA = false;  // basicConstraints cA
    // keyUsage bits (RFC 5280 §4.2.1.3) as the first two bytes of the BIT
    // STRING, digitalSignature = 0x8000; absent = no restriction.
    std::optional<std::uint16_t> keyUsage;
    bool hasExtKeyUsage = false;  // extendedKeyUsage present
    bool serverAuth = false;      // ... and allows serverAuth (or any use)
    bool unknownCritical = false;  // a critical extension this code does not know
    std::vector<std::string> dnsNames;  // subjectAltName dNSName entries
    std::vector<Bytes> ipAddresses;     // subjectAltName iPAddress entries
    std::string commonName;             // last CN of the subject, if any

    Certificate() = default;
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    Certificate(Certificate&&) = delete;
    Certificate& operator=(Certificate&&) = delete;
};

// Parses a DER certificate; null for anything malformed (every length is
// checked against its parent).
std::unique_ptr<Certificate> ParseCertificate(std::span<const std::uint8_t> der);

// The RSA public key of a parsed certificate; FALSE when it holds another
// kind of key or an implausible one.
bool PublicKeyOf(const Certificate& cert, RSAKeys::RSAKeyType& key);
// Its RSA or EC public key; FALSE (kind none) for any other or an implausible one.
bool PublicKeyOf(const Certificate& cert, TLSSignatures::PublicKey& key);

// The hash of an RSA PKCS #1 v1.5 signature OID (sha1, sha224, sha256,
// sha384, sha512 with RSA); none for any other algorithm.
HashAlgs::HashAlgorithm SignatureHash(std::span<const std::uint32_t> oid);

// How a certificate's issuer signed it, from its signature AlgorithmIdentifier:
// RSA PKCS #1 v1.5, RSASSA-PSS (RFC 4055: MGF1 with the message hash and a
// salt as long as the hash, the only parameters accepted) or ECDSA (RFC 5758:
// no parameters). unknown for anything else or for parameters out of form.
struct CertSignature {
    enum class Kind : std::uint8_t { unknown, rsaPKCS1, rsaPSS, ecdsa } kind = Kind::unknown;
    HashAlgs::HashAlgorithm hash = HashAlgs::HashAlgorithm::none;
};
CertSignature SignatureAlgorithmOf(std::span<const std::uint8_t> algorithmIdentifier);

// TRUE when child's signature verifies under issuer's key (RSA for the RSA
// algorithms, EC for ECDSA).
bool SignedBy(const Certificate& child, const Certificate& issuer);

// keyUsage bits.
inline constexpr std::uint16_t KeyUsageDigitalSignature = 0x8000;
inline constexpr std::uint16_t KeyUsageKeyEncipherment = 0x2000;
inline constexpr std::uint16_t KeyUsageKeyCertSign = 0x0400;

// Bits of the RSA modulus of a parsed certificate (0 without an RSA key).
std::size_t ModulusBits(const Certificate& cert);

// Whether a certificate names the host (subjectAltName dNSName, one
// left-most "*" label allowed over at least two more labels; the common
// name only when there is no dNSName; an IPv4 literal against iPAddress
// entries).
bool NameMatches(const Certificate& cert, std::string_view host);

// ---------------------------------------------------------------- client check

// What the client trusts, given by its caller: certificates pinned exactly,
// and certification authorities. An authority that is not a CA certificate
// counts only as a pin of itself.
struct TrustAnchors {
    std::vector<Bytes> pinned;
    std::vector<Bytes> authorities;
    bool Empty() const { return pinned.empty() && authorities.empty(); }
};

struct VerifyOptions {
    const TrustAnchors* trust = nullptr;
    // The server's identity, checked when the certificate was found through
    // an authority: the name when one is given, otherwise the IPv4 address
    // (network order) against the iPAddress entries; neither = refused.
    std::string servername;
    std::uint32_t address = 0;
    // keyUsage the leaf must allow when it has the extension (the key
    // exchange decides); 0 = digitalSignature or keyEncipherment.
    std::uint16_t keyUsageNeeded = 0;
    // The kind of key the leaf must hold: an RSA key serves only the RSA
    // suites, an EC key only the ECDSA ones (none = either).
    TLSSignatures::KeyKind keyKind = TLSSignatures::KeyKind::none;
    // Seconds since 1970 for the validity check; 0 = now.
    std::int64_t now = 0;
    // With no trust anchors at all, accept the chain unchecked (only for an
    // unauthenticated session that the caller asked for).
    bool unauthenticated = false;
};

struct CheckResult {
    bool ok = false;
    std::uint8_t alert = 0;  // the fatal alert to send when !ok
    std::string reason;      // one log line
};

// Checks a certificate chain (leaf first) against the anchors: the leaf is
// pinned, or a path of valid signatures leads from it to an authority (each
// intermediate a CA); every certificate on the way must be within its
// validity dates, know all its critical extensions and hold an RSA key of
// at least 2048 bits or an EC key on P-256 or P-384; signatures made with
// SHA-1 or MD5 are refused; the leaf must allow server authentication
// (keyUsage, extendedKeyUsage) and hold the kind of key asked for.
// Alerts: bad_certificate, unsupported_certificate, certificate_expired,
// unknown_ca.
CheckResult VerifyChain(std::span<const Bytes> chain, const VerifyOptions& options);

// Client side of a received Certificate message: body is the message
// without its 4-byte header, read from offset. The chain is checked as
// VerifyChain does and the leaf's public key goes to key. A malformed
// list gives decode_error, an empty one bad_certificate.
CheckResult AcceptCertificates(TransLog::LogRef logID, std::span<const std::uint8_t> body, std::size_t offset,
                               TLSSignatures::PublicKey& key, const VerifyOptions& options);

// The certificates of a PEM file (every CERTIFICATE block) or of a DER file.
bool ReadCertificateFile(const std::string& path, std::vector<Bytes>& out, std::string& error);

// ---------------------------------------------------------------- keys

// A PEM private key: PKCS #1 ("RSA PRIVATE KEY") or unencrypted PKCS #8
// ("PRIVATE KEY") holding an RSA key. FALSE with the reason in error; a file
// that cannot be opened gives "FATAL ERROR: Cannot open " + filename (the
// caller fails its handshake instead of stopping the program).
bool LoadRSAPrivateKey(const std::string& filename, RSAKeys::RSAKeyType& key, std::string& error);
bool ParseRSAPrivateKeyPEM(std::string_view text, RSAKeys::RSAKeyType& key, std::string& error);
// The DER RSAPrivateKey of PKCS #1.
bool ParseRSAPrivateKeyDER(std::span<const std::uint8_t> der, RSAKeys::RSAKeyType& key, std::string& error);

// A PEM private key of either kind: RSA as above, or EC on P-256/P-384 in
// SEC 1 ("EC PRIVATE KEY") or unencrypted PKCS #8 ("PRIVATE KEY") form.
// Errors as for LoadRSAPrivateKey.
bool LoadPrivateKey(const std::string& filename, TLSSignatures::PrivateKey& key, std::string& error);
bool ParsePrivateKeyPEM(std::string_view text, TLSSignatures::PrivateKey& key, std::string& error);

// ---------------------------------------------------------------- server store

// Stores the profile name (and passes it on to the session cache). File
// names in the profile that are not absolute are taken relative to the
// profile's directory.
void SetINIname(std::string_view name);

// From now on every domain uses the "$SYS" entries and one cache record.
void SetSingleCertificateMode();
bool SingleCertificateMode();

// Empties the cache and leaves single-certificate mode (module finish, and
// tests that change the profile).
void ResetStore();

// Converts a PEM file into DER files base.001.bin, base.002.bin, ... (base =
// the name without its last extension), keeping a previous .bin as .BAK, and
// appends their names to list. Only CERTIFICATE blocks are taken. FALSE when
// the file cannot be read.
bool ProcessPEMFile(const std::string& filename, std::vector<std::string>& list, TransLog::LogRef logID);

// The body of a Certificate message for domain D: 4 bytes reserved for the
// handshake header, the 3-byte list length, then each DER file behind its
// 3-byte length. FALSE when the chain is empty. The store keeps each file's
// bytes and reads a file again only when it has changed on disk (another
// inode, size, modification or change time); hash is the SHA-256 of message.
using ChainHash = std::array<std::uint8_t, 32>;
bool AssembleCertificateChain(const Domains::Domain& D, Bytes& message, ChainHash& hash, TransLog::LogRef ID);
bool AssembleCertificateChain(const Domains::Domain& D, Bytes& message, TransLog::LogRef ID);

// The domain's private key (RSA or EC), loaded on first use and cached;
// null (with the reason logged) when it cannot be loaded or does not
// belong to the first certificate of the domain's chain.
std::shared_ptr<const TLSSignatures::PrivateKey> GetPrivateKey(const Domains::Domain& D, TransLog::LogRef ID);

// The public key from the first certificate of the domain's chain; FALSE
// when there is none.
bool GetPublicKey(TransLog::LogRef logID, const Domains::Domain& D, RSAKeys::RSAKeyType& key);

}  // namespace TLSCertificates
