// What the two roles of the TLS 1.3 handshake (RFC 8446) share: message and
// extension codes, the transcript of the chosen hash, the secrets of the
// key schedule as the handshake reaches them, key shares, and
// CertificateVerify by signature scheme. Internal to the TLS library.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ECCurves.h"
#include "HashAlgs.h"
#include "RSAKeys.h"
#include "TLS13KeySchedule.h"
#include "TLSECgroups.h"
#include "TLSHandshakeCommon.h"
#include "TLSSignatures.h"
#include "TLSWire.h"

namespace TLSHandshake::detail {

inline constexpr std::uint16_t kVersion12 = 0x0303;
inline constexpr std::uint16_t kVersion13 = 0x0304;

// Handshake types new in RFC 8446 §4.
inline constexpr std::uint8_t kNewSessionTicket = 4;
inline constexpr std::uint8_t kEndOfEarlyData = 5;
inline constexpr std::uint8_t kEncryptedExtensions = 8;
inline constexpr std::uint8_t kKeyUpdate = 24;
inline constexpr std::uint8_t kMessageHash = 254;

// Extensions of RFC 8446 §4.2.
inline constexpr std::uint16_t kExtPreSharedKey = 41;
inline constexpr std::uint16_t kExtEarlyData = 42;
inline constexpr std::uint16_t kExtSupportedVersions = 43;
inline constexpr std::uint16_t kExtCookie = 44;
inline constexpr std::uint16_t kExtPskModes = 45;
inline constexpr std::uint16_t kExtKeyShare = 51;

inline constexpr std::uint8_t kMissingExtension = 109;
inline constexpr std::uint8_t kPskDheKe = 1;

// RFC 8446 §4.1.3: the random of a HelloRetryRequest, and the last 8 bytes a
// TLS 1.3 server puts in a TLS 1.2 (…01) or older (…00) ServerHello random.
extern const std::array<std::uint8_t, 32> kHelloRetryRandom;
inline constexpr std::uint8_t kDowngradeSentinel[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};

// This side's groups for key shares, in order of preference.
inline constexpr TLSECgroups::ECgroup kGroups13[] = {TLSECgroups::ECgroup::x25519, TLSECgroups::ECgroup::secp256r1,
                                                     TLSECgroups::ECgroup::secp384r1};
bool Group13(TLSECgroups::ECgroup g);

// TLS 1.3 is on offer under these options: the version range allows it and
// a caller that lists its own suites lists TLS 1.3 ones too.
bool Allows13(const Options& o);
bool Allows12(const Options& o);
// The TLS 1.3 suites under the options, in the caller's or this side's order.
std::vector<std::uint16_t> Suites13(const Options& o);

// The state of a handshake once TLS 1.3 is chosen.
struct State13 {
    TLS13KeySchedule::Suite13 suite;
    HashAlgs::HashCtx transcript;
    SecretBytes early, handshakeSecret, master;
    SecretBytes clientHS, serverHS, clientAP, serverAP, resumption;
    TLSECgroups::ECgroup group = TLSECgroups::ECgroup::nogroup;
    // A change_cipher_spec for middlebox compatibility (RFC 8446 §D.4) was sent / received.
    bool ccsSent = false;
    bool helloRetry = false;

    State13();
    ~State13();
    State13(const State13&) = delete;
    State13& operator=(const State13&) = delete;
};

// Starts the 1.3 transcript with the suite's hash: of the first
// ClientHello (whole) or, after a HelloRetryRequest, of the message_hash
// that stands for it (RFC 8446 §4.4.1).
void BeginTranscript(State13& t, std::span<const std::uint8_t> firstHello);
void ReplaceWithMessageHash(State13& t, std::span<const std::uint8_t> firstHello);
void Add13(State13& t, std::span<const std::uint8_t> msg);
Bytes Hash13(const State13& t);

// Handshake secret from the (EC)DHE secret, then the two handshake traffic
// secrets over the transcript through the ServerHello.
bool DeriveHandshakeSecrets(CommonState& st, State13& t, std::span<const std::uint8_t> psk,
                            std::span<const std::uint8_t> shared);
// Master secret and the application traffic secrets over the transcript
// through the server's Finished.
bool DeriveApplicationSecrets(CommonState& st, State13& t);

// Frames msg (4 bytes reserved in front), adds it to the 1.3 transcript and sends it.
bool Send13(CommonState& st, State13& t, std::uint8_t type, Bytes& msg);
// The one change_cipher_spec of middlebox compatibility.
bool SendCompatCCS(CommonState& st, State13& t);
// Installs a traffic secret for a direction; the handshake fails when it cannot.
bool Install(CommonState& st, State13& t, bool output, std::span<const std::uint8_t> secret);

// The Finished of a side: verify_data over the transcript so far.
Bytes FinishedFor(const State13& t, bool server);
// Checks a received Finished (body); on success adds whole to the transcript.
bool CheckFinished(CommonState& st, State13& t, std::span<const std::uint8_t> whole,
                   std::span<const std::uint8_t> body);

// Key shares: a new pair for the group, and the shared secret with the peer's value.
bool NewKeyShare(TLSECgroups::ECgroup g, SecretBytes& priv, Bytes& pub);
bool ShareSecret(TLSECgroups::ECgroup g, std::span<const std::uint8_t> priv, std::span<const std::uint8_t> peer,
                 SecretBytes& shared);

// RFC 8446 §4.4.3: 64 spaces, the context string, a zero, the transcript hash.
Bytes CertificateVerifyContent(bool server, std::span<const std::uint8_t> transcriptHash);
// A scheme allowed in a TLS 1.3 CertificateVerify that this library can
// sign and check (PKCS #1 v1.5 is not).
bool Scheme13(std::uint16_t scheme);
// The scheme can be made with a key of this kind (and curve): RSA-PSS with
// an RSA key, an ECDSA scheme only with the key of its own curve.
bool SchemeFitsKey13(std::uint16_t scheme, TLSSignatures::KeyKind kind, ECCurves::CurveId curve);
// Sign and check by signature scheme: the one place TLS 1.3 signs. FALSE or
// empty when the scheme does not fit the key.
Bytes SignScheme(std::uint16_t scheme, std::span<const std::uint8_t> content, const TLSSignatures::PrivateKey& key);
bool VerifyScheme(std::uint16_t scheme, std::span<const std::uint8_t> content, const TLSSignatures::PublicKey& key,
                  std::span<const std::uint8_t> signature, TransLog::LogRef logID);

// One hello's extensions as (type, data) in order; FALSE for a malformed
// block or a type that comes twice.
struct Extension13 {
    std::uint16_t type;
    std::span<const std::uint8_t> data;
};
bool SplitExtensions(std::span<const std::uint8_t> block, std::vector<Extension13>& out);
const Extension13* FindExtension(const std::vector<Extension13>& list, std::uint16_t type);

// A TLS 1.2 Certificate message body (certificate_list) from a TLS 1.3 one
// (request context and per-entry extensions dropped) and back.
bool CertificateBody12(std::span<const std::uint8_t> body13, Bytes& body12, std::string& why);
bool CertificateBody13(std::span<const std::uint8_t> body12, Bytes& body13);

}  // namespace TLSHandshake::detail
