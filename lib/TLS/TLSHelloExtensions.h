// The hello extensions of both roles, one table entry per extension: how a
// client offers it, how a server reads the offer, whether and how the server
// answers in its ServerHello, and how the client reads that answer.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "TLSWire.h"

namespace TLSHandshake::detail {

struct ClientState;
struct ServerState;

// Extension types (RFC 6066, 8422, 5246, 7627, 5746).
inline constexpr std::uint16_t kExtServerName = 0;
inline constexpr std::uint16_t kExtGroups = 10;
inline constexpr std::uint16_t kExtPointFormats = 11;
inline constexpr std::uint16_t kExtSignatures = 13;
inline constexpr std::uint16_t kExtExtendedMaster = 23;
inline constexpr std::uint16_t kExtRenegotiationInfo = 0xFF01;

// Client: the ClientHello's extensions block, each extension offered noted
// in st.offeredExtensions. FALSE when a field does not fit its length.
bool WriteClientHelloExtensions(ClientState& st, TLSWire::Writer& w);

// Server: the ClientHello's extensions (everything after the compression
// methods). 0 when they are sound, else the alert to send, the reason in why.
std::uint8_t ReadClientHelloExtensions(ServerState& st, std::span<const std::uint8_t> e, std::string& why);

// Server: the ServerHello's extensions block, answers to offers only;
// nothing at all is written when there is no answer. FALSE when a field
// does not fit its length.
bool WriteServerHelloExtensions(const ServerState& st, TLSWire::Writer& w);

// Client: the ServerHello's extensions (everything after the compression
// method). 0 when they are sound, else the alert to send, the reason in why.
std::uint8_t ReadServerHelloExtensions(ClientState& st, std::span<const std::uint8_t> e, std::string& why);

}  // namespace TLSHandshake::detail
