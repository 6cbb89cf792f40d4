// The server role of the TLS 1.2 handshake: the ClientHello and the choice
// of suite, session and domain, the server's flight, ClientKeyExchange,
// ChangeCipherSpec and Finished.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Domains.h"
#include "RSAKeys.h"
#include "TLSECgroups.h"
#include "TLSHandshakeCommon.h"
#include "TLSSignatures.h"

namespace TLSHandshake::detail {

struct Server13;

struct ServerState final : CommonState {
    ServerState(int socket, const TLSRecord::RLState& rl, TransLog::LogRef log, const Options& options,
                Outcome& outcome);
    ~ServerState() override;

    void OnMessage(std::span<const std::uint8_t> whole) override;

    // The client's name for this server and the domain chosen from it.
    std::string servername;
    Domains::Domain domain;
    std::uint8_t clientMajor = 3, clientMinor = 3;
    // The Certificate message of the domain's chain; its hash is part of
    // the session context.
    TLSCertificates::Bytes certMessage;
    TLSCertificates::ChainHash chainHash{};
    // The domain's key: its kind decides which suites this server can serve.
    std::shared_ptr<const TLSSignatures::PrivateKey> privkey;
    TLSSignatures::SigType sig;
    TLSECgroups::ECgroup curvegroup = TLSECgroups::ECgroup::nogroup;
    SecretBytes server_private;
    // What the ClientHello said: secure renegotiation (RFC 5746),
    // ec_point_formats, supported_groups, signature_algorithms sent.
    bool secureRenegotiation = false;
    bool clientPointFormats = false;
    bool clientGroupsSent = false;
    // The client's supported_groups, 2-byte codes in its order.
    std::vector<std::uint16_t> clientGroups;
    bool clientSigAlgsSent = false;
    // The client's signature_algorithms, 2-byte codes in its order.
    std::vector<std::uint16_t> clientSigAlgs;
    // The client's supported_groups names a finite-field group (RFC 7919
    // codes 256..511).
    bool clientFFDHE = false;
    // A TLS 1.3 handshake: its part of the state.
    std::unique_ptr<Server13> s13;
};

bool RunServer(int S, const TLSRecord::RLState& rlstate, TransLog::LogRef logID, bool& ConnectionLost,
               const Options& options, Outcome& out);

}  // namespace TLSHandshake::detail
