// TLS 1.3 resumption by ticket (RFC 8446 §4.6.1, §2.2), psk_dhe_ke only.
// Server: tickets are the session state sealed with AES-256-GCM under a key
// made at random once per process and kept in memory only (never logged,
// never stored: a restart ends every ticket). Client: tickets kept in memory
// under the same context as the TLS 1.2 session cache (server address, port,
// name and the trust the session was authenticated under), each handed out
// once.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "TLSSecret.h"
#include "TLSsessID.h"

namespace TLS13Tickets {

using TLSSecret::Bytes;
using TLSSecret::SecretBytes;

// How long a ticket of this server stays good, in seconds.
inline constexpr std::uint32_t ServerLifetime = 7200;
// RFC 8446 §4.6.1: no ticket lives longer than seven days.
inline constexpr std::uint32_t MaxLifetime = 604800;

// What a server ticket holds.
struct ServerState {
    std::uint16_t suite = 0;
    SecretBytes psk;
    std::int64_t issued = 0;  // seconds since 1970
    TLSsessID::Context context{};
};

Bytes Seal(const ServerState& state);
// The state when the ticket opens under this process's key, is well formed
// and has not expired at now (0 = the clock).
std::optional<ServerState> Open(std::span<const std::uint8_t> ticket, std::int64_t now = 0);

// What a client keeps from one connection to store the tickets it brings.
struct Resumption {
    TLSsessID::Context context{};
    std::uint16_t suite = 0;
    SecretBytes resumptionMaster;
};

struct ClientTicket {
    Bytes ticket;
    SecretBytes psk;
    std::uint16_t suite = 0;
    std::uint32_t ageAdd = 0;
    std::uint32_t lifetime = 0;
    std::int64_t receivedMs = 0;  // steady clock, milliseconds
};

// A NewSessionTicket body: stores the ticket under r's context. FALSE when
// the message is malformed (decode_error).
bool StoreTicket(const Resumption& r, std::span<const std::uint8_t> body);
// Removes and returns the newest live ticket of the context.
std::optional<ClientTicket> TakeTicket(const TLSsessID::Context& context);
// obfuscated_ticket_age (RFC 8446 §4.2.11.1).
std::uint32_t ObfuscatedAge(const ClientTicket& t);
// Forgets every client ticket (tests).
void ClearClientTickets();
std::size_t ClientTicketCount();

}  // namespace TLS13Tickets
