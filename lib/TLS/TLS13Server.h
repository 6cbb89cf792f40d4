// The server role of TLS 1.3 (RFC 8446): the ClientHello of a client that
// offers 1.3, the HelloRetryRequest when its key shares miss, the server's
// flight and the client's Finished.
#pragma once
#include <cstdint>
#include <span>

#include "TLS13Handshake.h"

namespace TLSHandshake::detail {

struct ServerState;

struct Server13 {
    State13 t;
    Bytes sessionId;
    std::uint16_t scheme = 0;
    // The PSK of a ticket the client offered and proved (binder), when resumed.
    SecretBytes psk;
    std::uint16_t pskIdentity = 0;
    enum class Step { SecondHello, Finished, Done } step = Step::SecondHello;
};

// The ClientHello (body) lists version in supported_versions; listed
// tells whether it has that extension at all.
bool ClientOffersVersion(std::span<const std::uint8_t> body, std::uint16_t version, bool& listed);

// Takes over a ClientHello (whole message, already in the common
// transcript) that offers TLS 1.3: answers with a HelloRetryRequest or the
// server's flight.
void Server13Hello(ServerState& st, std::span<const std::uint8_t> whole);

// Every later message of a TLS 1.3 handshake.
void Server13Message(ServerState& st, std::span<const std::uint8_t> whole);

}  // namespace TLSHandshake::detail
