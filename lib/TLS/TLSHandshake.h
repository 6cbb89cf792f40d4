// The TLS 1.2 handshake in both roles: hellos, certificates, key exchange
// (RSA, DHE, ECDHE and the anonymous forms), ChangeCipherSpec and Finished,
// with resumption by session ID.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Domains.h"
#include "ECCurves.h"
#include "TLSCertificates.h"
#include "TLSCipherSuites.h"
#include "TLSECgroups.h"
#include "TLSRecord.h"
#include "TLSsessID.h"
#include "TransLog.h"

namespace TLS13Tickets {
struct Resumption;
}

namespace TLSHandshake {

using TLSCipherSuites::CipherSuite;

// What a caller may ask of one handshake beyond the defaults.
struct Options {
    // Suites to offer (client, in this order) or accept (server, which still
    // chooses by its own order of strength); empty = the defaults: a client
    // offers the supported suites from the strongest down except RC4 and the
    // anonymous and NULL-cipher ones, a server accepts every supported one
    // except those same ones. A client never offers anonymous or NULL-cipher
    // suites unless `unauthenticated` is set.
    std::vector<CipherSuite> suites;
    // Client: what authenticates the server (a pinned certificate or
    // certification authorities).
    TLSCertificates::TrustAnchors trust;
    // Client: an unauthenticated session is acceptable. Only then are the
    // anonymous and NULL-cipher suites offered by default, and a server
    // certificate is taken unchecked when no trust anchor is given.
    bool unauthenticated = false;
    // Client: seconds since 1970 for the certificate validity check; 0 = now.
    std::int64_t verifyTime = 0;
    // How long one wait for the peer may last, in milliseconds (negative:
    // for ever); applied by the session interface before the handshake.
    int timeoutMs = TLSRecord::DefaultTimeoutMs;
    // Protocol versions allowed, 0x0303 (TLS 1.2) to 0x0304 (TLS 1.3); the
    // highest both sides have is chosen (RFC 8446 §4.2.1).
    std::uint16_t minVersion = 0x0303;
    std::uint16_t maxVersion = 0x0304;
    // TLS 1.3 suites (codes 0x1301..0x1303) in the caller's order; empty =
    // all three. A caller that lists TLS 1.2 suites in `suites` and none
    // here gets TLS 1.2 only: its list is what it accepts.
    std::vector<std::uint16_t> suites13;
    // Receives the TLS 1.3 secrets as key log lines ("LABEL client_random
    // secret", hex), for a caller that decodes its own traffic; unset = none.
    std::function<void(std::string_view)> keyLog;
};

// What happened, for callers and tests.
struct Outcome {
    bool resumed = false;
    std::uint16_t version = 0x0303;             // TLS 1.2 (0x0303) or TLS 1.3 (0x0304)
    std::uint16_t suite13 = 0;                  // the TLS 1.3 suite's code
    CipherSuite suite = CipherSuite::TLS_NULL_WITH_NULL_NULL;
    TLSECgroups::ECgroup group = TLSECgroups::ECgroup::nogroup;
    std::uint16_t dheBits = 0;                  // size of the finite-field group of a DHE exchange
    std::uint16_t signatureScheme = 0;          // of the ServerKeyExchange; 0 when none was signed
    std::optional<ECCurves::CurveId> signatureCurve;  // the curve of the EC key that signed it
    std::optional<std::uint8_t> alertSent;      // fatal alert this side sent
    std::optional<std::uint8_t> alertReceived;  // alert description received
    std::string failure;                        // why the handshake failed
    std::string servername;                     // server: the name the client asked for
    Domains::Domain domain;                     // server: the domain chosen from it
};

// One line a person can read: "TLS 1.2, ECDHE-RSA-AES128-GCM-SHA256, X25519,
// rsa_pss_rsae_sha256" or "TLS 1.3, TLS_AES_256_GCM_SHA384, X25519,
// rsa_pss_rsae_sha256"; the group and scheme only where the exchange had
// them, "resumed" for an abbreviated handshake. An ECDSA signature is named
// after the curve of the key that made it and the hash
// ("ecdsa_secp384r1_sha256": TLS 1.2 pairs any hash with any curve).
std::string Summary(const Outcome& outcome);
// The TLS name of a signature scheme ("rsa_pkcs1_sha256"), or its code in hex.
std::string SignatureSchemeName(std::uint16_t scheme);

// Runs a whole handshake on socket S through the record layer rlstate.
// Client: serveraddr (IPv4, network order) keys the session cache and
// serverdomain is sent as server_name. TRUE on success; on failure a fatal
// alert has been sent where the protocol asks for one, and ConnectionLost
// tells whether the peer went away.
// A TLS 1.3 client that knows the server's address receives in resumption
// what it needs to keep the tickets the server sends after the handshake.
bool DoHandshake(int S, bool as_server, std::uint32_t serveraddr, std::string_view serverdomain,
                 const TLSRecord::RLState& rlstate, std::span<std::uint8_t> ptbuffptr, TransLog::LogRef logID,
                 bool& ConnectionLost, const Options& options = {}, Outcome* outcome = nullptr,
                 std::shared_ptr<TLS13Tickets::Resumption>* resumption = nullptr);

// Server setting: the profile name, passed on to the certificate store and
// the session cache.
void SetINIname(std::string_view name);

// Server setting: from now on a ClientHello without a usable server name is
// accepted.
void SetBlankDomainLegal();
bool BlankDomainLegal();
// Clears the server settings (tests).
void ResetServerSettings();

// The suites a client offers by default, strongest first.
std::vector<CipherSuite> DefaultClientSuites(bool unauthenticated);

// What a client's cached session is keyed by besides the address: the
// server's port and name and the trust it was authenticated under. A
// session is offered again only to a connection with the same context.
TLSsessID::Context ClientCacheContext(std::uint32_t serveraddr, std::uint16_t port, std::string_view servername,
                                      const Options& options);

// Anonymous key exchange or no cipher: no authentication or no secrecy.
bool UnauthenticatedSuite(CipherSuite s);

}  // namespace TLSHandshake
