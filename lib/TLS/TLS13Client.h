// The client role of TLS 1.3 (RFC 8446): what its ClientHello adds to the
// TLS 1.2 one, the ServerHello or HelloRetryRequest, the server's encrypted
// flight and the client's Finished.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "TLS13Handshake.h"
#include "TLS13Tickets.h"
#include "TLSWire.h"

namespace TLSHandshake::detail {

struct ClientState;

struct Client13 {
    State13 t;
    // The server chose TLS 1.3: every message goes to this role from now on.
    bool active = false;
    TLSECgroups::ECgroup shareGroup = TLSECgroups::ECgroup::x25519;
    SecretBytes sharePrivate;
    Bytes sharePublic;
    Bytes cookie;
    std::vector<std::uint16_t> suites;
    enum class Step { EncryptedExtensions, Certificate, CertificateVerify, Finished, Done } step =
        Step::EncryptedExtensions;
    bool certRequested = false;
    Bytes requestContext;
    // The ticket offered (taken from the store: each is offered once).
    std::optional<TLS13Tickets::ClientTicket> ticket;
    bool pskOffered = false;
    bool pskAccepted = false;
};

// Takes the server's newest ticket whose suite this hello offers.
void TakeTicketFor(ClientState& st);
// Appends pre_shared_key to the hello m (header reserved, extensions block
// at extAt) and its binder when a ticket is there to offer. FALSE when the
// handshake has failed.
bool AppendPreSharedKey(ClientState& st, Bytes& m, std::size_t extAt, bool retry);
// What the session keeps to store the server's tickets.
std::shared_ptr<TLS13Tickets::Resumption> ResumptionOf(const ClientState& st);

// Before each ClientHello that offers TLS 1.3: the key share of the group asked for.
bool PrepareHello13(ClientState& st);
// The ClientHello extensions TLS 1.3 adds, for the extension table:
// whether they go out, and their data.
bool Offers13(const ClientState& st);
bool OffersCookie(const ClientState& st);
bool WriteSupportedVersions(const ClientState& st, TLSWire::Writer& w);
bool WriteKeyShare(const ClientState& st, TLSWire::Writer& w);
bool WritePskModes(const ClientState& st, TLSWire::Writer& w);
bool WriteCookie(const ClientState& st, TLSWire::Writer& w);

// A handshake message while TLS 1.3 is on offer. FALSE when it is the TLS
// 1.2 path's to handle (a ServerHello without supported_versions), after
// the downgrade check of RFC 8446 §4.1.3.
bool Client13Message(ClientState& st, std::span<const std::uint8_t> whole);

}  // namespace TLSHandshake::detail
