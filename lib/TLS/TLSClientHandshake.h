// The client role of the TLS 1.2 handshake: ClientHello, the server's
// flight, ClientKeyExchange, ChangeCipherSpec and Finished, and resumption of
// a cached session.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TLSECgroups.h"
#include "TLSHandshakeCommon.h"
#include "TLSSignatures.h"

namespace TLSHandshake::detail {

struct Client13;

struct ClientState final : CommonState {
    ClientState(int socket, std::uint32_t address, std::string_view name, const TLSRecord::RLState& rl,
                TransLog::LogRef log, const Options& options, Outcome& outcome);
    ~ClientState() override;

    void OnMessage(std::span<const std::uint8_t> whole) override;
    void OnPeerAlert(std::uint8_t alert) override;

    // The server: its IPv4 address (network order; 0 = unknown, no session
    // cache) and the name sent as server_name.
    const std::uint32_t serveraddr;
    const std::string servername;
    // The session offered for resumption, if any.
    TLSsessID::sessIDtype offeredID{};
    std::uint32_t offeredLength = 0;
    std::vector<CipherSuite> offered;
    // The extensions the ClientHello carried: a ServerHello may answer
    // these only.
    std::vector<std::uint16_t> offeredExtensions;
    // The public key of the server's certificate.
    TLSSignatures::PublicKey serverkey;
    TLSECgroups::ECgroup curvegroup = TLSECgroups::ECgroup::nogroup;
    Bytes dhYc;
    // The server asked for a certificate (RFC 5246 §7.4.4).
    bool certRequested = false;
    // While TLS 1.3 is on offer or chosen: its part of the handshake.
    std::unique_ptr<Client13> c13;
};

// The ClientHello (4 header bytes reserved in front); a retry after a
// HelloRetryRequest keeps the random, the session ID and the suites.
Bytes BuildClientHello(ClientState& st, bool retry);

bool RunClient(int S, std::uint32_t serveraddr, std::string_view serverdomain, const TLSRecord::RLState& rlstate,
               TransLog::LogRef logID, bool& ConnectionLost, const Options& options, Outcome& out,
               std::shared_ptr<TLS13Tickets::Resumption>* resumption);

}  // namespace TLSHandshake::detail
