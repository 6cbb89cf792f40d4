// IPv4 address texts, reverse look-up, private ranges and socket readiness.
// Addresses are 32-bit values with the octets in network order in memory
// (the first octet of a dotted text is the least significant byte).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Inet2Misc {

// An address literal: optional "[", digit groups separated by single ".",
// "]" exactly when it began with "[". The string form drops the brackets of a
// bracketed literal in place.
bool NameIsNumeric(std::string& name);
bool NameIsNumeric(std::string_view name);

// "a.b.c.d", or "[a.b.c.d]" with brackets.
std::string IPToString(std::uint32_t address, bool brackets);

// Up to four decimal groups; a group above 255 counts as 0; stops at anything
// other than "." after a group. `position` ends after what was read.
std::uint32_t StringToIPAddress(std::string_view text, std::size_t& position);
std::uint32_t StringToIP(std::string_view text);

// Reverse look-up (thread-safe). With a name: the name and true. Otherwise
// the bracketed address text and false.
bool AddressToHostName(std::uint32_t address, std::string& name);

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool NonRouteable(std::uint32_t address);

constexpr std::uint32_t Swap4(std::uint32_t v) noexcept {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Waits until the socket can take data; timeout in ms, -1 = no limit.
// > 0 ready, 0 timeout, < 0 error.
int WaitForSocketOut(int socket, std::int32_t timeout);

}  // namespace Inet2Misc
