// Host lists: names, name patterns, addresses and address ranges loaded from
// a profile string list, widened by name look-ups, matched by name or address.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "WINI.h"

namespace HostLists {

// IPv4 address with the octets in network order in memory.
using IPAddress = std::uint32_t;

// ---------------------------------------------------------------- look-ups

struct HostEntry {
    std::string officialName;
    std::vector<std::string> aliases;
    std::vector<IPAddress> addresses;
};

// Name service used for expansion and for matching by address. Tests
// install one with fixed answers; the default asks the system resolver.
class Resolver {
public:
    virtual ~Resolver() = default;
    virtual std::optional<HostEntry> ByName(std::string_view name) = 0;
    virtual std::optional<HostEntry> ByAddress(IPAddress address) = 0;
};

// The system resolver (getaddrinfo / getnameinfo, thread-safe).
std::shared_ptr<Resolver> SystemResolver();

// Replaces the resolver used by every list; null restores the system one.
void SetResolver(std::shared_ptr<Resolver> resolver);

// ---------------------------------------------------------------- lists

struct HLrecord;

struct HostListDeleter {
    void operator()(HLrecord* p) const noexcept;
};

using HostList = std::unique_ptr<HLrecord, HostListDeleter>;

// Result of decoding one stored entry's address part.
struct DecodedEntry {
    bool numeric = false;
    IPAddress first = 0;  // network order
    IPAddress last = 0;   // network order, inclusive
    std::string name;     // the name pattern when not numeric
};

// Decodes one entry exactly as loading does (comment cut, "CIDR" word,
// brackets, ranges, "*" bytes, "/N"); empty name and !numeric = skipped.
DecodedEntry DecodeEntry(std::string_view entry);

// ---------------------------------------------------------------- entry form

// The longest entry a list stores (the matcher reads no further).
inline constexpr std::size_t MaxEntryLength = 255;

// The canonical form of a typed entry, the form Setup stores and the matcher
// reads: leading blanks and the older "CIDR" word dropped, a leading "." made
// "*.", an address block "a.b.c.d/N" written with its host bits cleared, a
// missing "]" added; the comment (from the first blank, tab, ";" or "#") kept
// as typed. Applying it to its own result changes nothing.
struct NormalisedEntry {
    enum class Problem { None, Empty, PrefixTooLong, TooLong };
    Problem problem = Problem::None;
    std::string entry;  // valid when problem is None
};
NormalisedEntry NormaliseEntry(std::string_view typed);

// Two stored entries mean the same hosts: both numeric with the same range,
// or both names equal regardless of case (comments ignored).
bool SameAddressPart(std::string_view a, std::string_view b);

HostList CreateHostList(std::string_view LogName, bool local);
void DestroyHostList(HostList& list);

// Empties the list and loads "$SYS"/"Local" of the given open profile,
// without numeric expansion, then expands names.
void RefreshLocalList(const WINI::INIHandle& hini, HostLists::HLrecord& list);

// Empties the list and loads app/key of the master profile.
void RefreshHostList(std::string_view app, std::string_view key, HLrecord& list,
                     bool ExpandNumeric);

// As RefreshHostList, starting with the given addresses (up to the first 0).
void RefreshHostList2(std::string_view app, std::string_view key, HLrecord& list,
                      std::span<const IPAddress> InitialAddresses, bool ExpandNumeric);

// Empties the list and loads the given entries (the strings of a stored
// string list), then expands. The profile-reading refreshes end here.
void LoadEntries(HLrecord& list, std::span<const std::string> entries, bool ExpandNumeric);

// Every address of the list, ranges written out, at most `capacity` of them.
std::vector<IPAddress> FindAllAddresses(HLrecord& list, std::size_t capacity);

bool MatchHostName(HLrecord& list, std::string_view name);
bool MatchAnAddress(HLrecord& list, IPAddress IPAddress);

}  // namespace HostLists
