// IPv4 address texts, reverse look-up, private ranges and socket readiness.
#include "Inet2Misc.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "MiscFuncs.h"

namespace Inet2Misc {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Checks the form only: groups of digits with single dots between them, optionally in brackets.
// Neither the number of groups nor their range matters, so "10" and "999.1" pass, while "1." and
// "1..2" fail.
bool NameIsNumeric(std::string_view name) {
    std::size_t i = 0;
    const bool bracket = !name.empty() && name[0] == '[';
    if (bracket) ++i;
    for (;;) {
        if (i >= name.size() || !IsDigit(name[i])) return false;
        while (i < name.size() && IsDigit(name[i])) ++i;
        if (i < name.size() && name[i] == '.') {
            ++i;
            continue;
        }
        break;
    }
    if (bracket) {
        if (i >= name.size() || name[i] != ']') return false;
        ++i;
    }
    return i == name.size();
}

bool NameIsNumeric(std::string& name) {
    // The cast selects the string_view version; without it the function would call itself without
    // end. A name that fails is left unchanged.
    if (!NameIsNumeric(std::string_view(name))) return false;
    if (name[0] == '[') name = name.substr(1, name.size() - 2);
    return true;
}

std::string IPToString(std::uint32_t address, bool brackets) {
    std::string out;
    if (brackets) out += '[';
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out += '.';
        MiscFuncs::AppendCard((address >> (8 * i)) & 0xFF, out);
    }
    if (brackets) out += ']';
    return out;
}

std::uint32_t StringToIPAddress(std::string_view text, std::size_t& position) {
    const bool bracket = position < text.size() && text[position] == '[';
    if (bracket) ++position;
    std::uint32_t result = 0;
    for (int octet = 0; octet < 4; ++octet) {
        std::uint32_t v = MiscFuncs::GetNum(text, position);
        if (v > 255) v = 0;
        result |= v << (8 * octet);
        if (octet == 3 || position >= text.size() || text[position] != '.') break;
        ++position;
    }
    if (bracket && position < text.size() && text[position] == ']') ++position;
    return result;
}

std::uint32_t StringToIP(std::string_view text) {
    std::size_t position = 0;
    return StringToIPAddress(text, position);
}

bool AddressToHostName(std::uint32_t address, std::string& name) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, &address, 4);  // already in network order in memory
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes a missing host name an error instead of returning the number as text, so
    // the bracketed form below is used.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) == 0) {
        name = host;
        return true;
    }
    name = IPToString(address, true);
    return false;
}

bool NonRouteable(std::uint32_t address) {
    const std::uint32_t a = address & 0xFF, b = (address >> 8) & 0xFF;
    // Masking with 0xF0 accepts 172.16 to 172.31: 20 & 0xF0 is 16, but 32 & 0xF0 is 32.
    return a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168);
}

int WaitForSocketOut(int socket, std::int32_t timeout) {
    pollfd p{};
    p.fd = socket;
    p.events = POLLOUT;
    // A signal must not shorten or end the wait: retry with the time left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    // A negative timeout waits without limit, and the deadline is then not used.
    int ms = timeout < 0 ? -1 : timeout;
    int rc;
    for (;;) {
        rc = ::poll(&p, 1, ms);
        if (rc >= 0 || errno != EINTR) break;
        if (timeout >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // After a signal at 1200 ms of 5000, about 3800 remain. Once the time is up, 0 allows
            // one last check without waiting.
            ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
    }
    // poll counts a descriptor that isn't open as ready, so this case is turned into an error.
    // Otherwise 0 means the time ran out.
    if (rc > 0 && (p.revents & POLLNVAL)) return -1;
    return rc;
}

}  // namespace Inet2Misc
