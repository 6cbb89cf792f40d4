// Host lists: loading of stored entries, name-service widening, matching.
#include "HostLists.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>

#include "Inet2Misc.h"
#include "MiscFuncs.h"
#include "WildCard.h"

namespace HostLists {

namespace {

// Turns stored text entries into two sets of records, name patterns and addresses or ranges, and
// answers whether a name or an address is covered by them. Loading empties the list, decodes and
// appends each entry, then widens names and, on request, single addresses through the shared
// resolver. Loading and matching hold the list's access mutex while they work, look-ups included,
// so a slow name service also delays other users of the same list. Helpers marked "access held"
// depend on that. Addresses are stored in network order and turned to host order for comparing and
// counting.
constexpr std::size_t MaxEntry = 256;
constexpr std::size_t MaxAliases = 35;
// Both caps apply to one look-up result, not to the whole list, which can grow further with each
// expanded entry.
constexpr std::size_t MaxHostAddresses = 36;

std::uint32_t HostOrder(IPAddress a) { return Inet2Misc::Swap4(a); }
IPAddress NetOrder(std::uint32_t h) { return Inet2Misc::Swap4(h); }

class SystemResolverImpl final : public Resolver {
public:
    std::optional<HostEntry> ByName(std::string_view name) override {
        // getaddrinfo needs a terminating NUL, which a string_view does not promise.
        std::string n(name);
        addrinfo hints{};
        hints.ai_family = AF_INET;
        // Without a socket type the same address can come back once for each type.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_CANONNAME;
        addrinfo* res = nullptr;
        if (::getaddrinfo(n.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
            if (res) ::freeaddrinfo(res);
            return std::nullopt;
        }
        HostEntry e;
        // The canonical name is carried by the first result. The aliases stay empty with this
        // resolver, since getaddrinfo does not report them.
        if (res->ai_canonname != nullptr) e.officialName = res->ai_canonname;
        for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
            if (p->ai_family != AF_INET) continue;
            IPAddress a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            if (std::find(e.addresses.begin(), e.addresses.end(), a) == e.addresses.end())
                e.addresses.push_back(a);
        }
        ::freeaddrinfo(res);
        return e;
    }

    std::optional<HostEntry> ByAddress(IPAddress address) override {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = address;
        char host[NI_MAXHOST];
        // NI_NAMEREQD makes an address without a name fail. Otherwise its dotted text would come
        // back and be taken for a host name.
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr,
                          0, NI_NAMEREQD) != 0)
            return std::nullopt;
        HostEntry e;
        e.officialName = host;
        // This is just the address that was asked about, not proof that the name resolves back to
        // it; ForwardConfirmed finds that out with a look-up of its own.
        e.addresses.push_back(address);
        return e;
    }
};

// The lock covers the pointer alone. Look-ups run on a shared_ptr copy after it is released, so
// replacing the resolver cannot destroy one that is still answering.
struct ResolverSlot {
    std::mutex lock;
    std::shared_ptr<Resolver> current;  // null: the system one
};

// Never destroyed, like the other module states.
ResolverSlot& Slot() {
    // Placement new into static storage registers no destructor for exit, and the static pointer's
    // initialisation runs once even when several threads come here first.
    alignas(ResolverSlot) static unsigned char storage[sizeof(ResolverSlot)];
    static ResolverSlot* s = ::new (storage) ResolverSlot();
    return *s;
}

std::shared_ptr<Resolver> CurrentResolver() {
    ResolverSlot& r = Slot();
    std::lock_guard lk(r.lock);
    // Filled on first use, and again on the first use after SetResolver was given null.
    if (!r.current) r.current = SystemResolver();
    return r.current;
}

}  // namespace

struct TextRecord {
    // The name still waits for a look-up; ExpandAllAliases clears this when it takes the name up.
    bool expand = false;
    std::string textaddr;
};

struct NumericRecord {
    // False means a single address, with numaddr2 equal to numaddr. True means both ends belong to
    // the range.
    bool range = false;
    bool expand = false;
    IPAddress numaddr = 0;
    IPAddress numaddr2 = 0;
};

struct HLrecord {
    // Not recursive, so a function holding it must not call another that locks the same list.
    std::mutex access;
    // Makes AddHostName store the part before the first dot as a further name.
    bool IsLocal = false;
    std::string LogLabel;
    std::vector<TextRecord> textnames;
    std::vector<NumericRecord> numnames;
};

// Defined here because the header leaves HLrecord incomplete, and deleting it needs the full type.
void HostListDeleter::operator()(HLrecord* p) const noexcept { std::default_delete<HLrecord>()(p); }

std::shared_ptr<Resolver> SystemResolver() { return std::make_shared<SystemResolverImpl>(); }

void SetResolver(std::shared_ptr<Resolver> resolver) {
    ResolverSlot& r = Slot();
    std::lock_guard lk(r.lock);
    r.current = std::move(resolver);
}

// ------------------------------------------------------------------ decoding

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one decimal number of at most 255 (returns false for none or more).
bool ReadByte(std::string_view s, std::size_t& pos, std::uint32_t& value, std::uint32_t limit) {
    std::size_t start = pos;
    std::uint64_t v = 0;
    while (pos < s.size() && IsDigit(s[pos])) {
        v = v * 10 + std::uint64_t(s[pos] - '0');
        // Holds the value at one above the 32-bit maximum, so a long run of digits can neither
        // wrap round to a small number nor pass the largest limit in use.
        if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull + 1;
        ++pos;
    }
    // On failure value is untouched, but pos may already have moved past the digits.
    if (pos == start || v > limit) return false;
    value = std::uint32_t(v);
    return true;
}

// Leading blanks and tabs removed; then the older "CIDR" word with the
// blanks after it (before the comment cut, which would otherwise leave only
// the word); then cut at the first blank, tab, ";" and "#".
std::string CleanEntry(std::string_view entry, bool& hadCIDR) {
    hadCIDR = false;
    std::size_t i = 0;
    while (i < entry.size() && (entry[i] == ' ' || entry[i] == '\t')) ++i;
    entry.remove_prefix(i);
    if (entry.size() > 4 && MiscFuncs::HeadMatch(entry, "CIDR")) {
        char next = entry[4];
        if (next == ' ' || next == '\t' || IsDigit(next) || next == '[') {
            hadCIDR = true;
            entry.remove_prefix(4);
            std::size_t j = 0;
            while (j < entry.size() && (entry[j] == ' ' || entry[j] == '\t')) ++j;
            entry.remove_prefix(j);
        }
    }
    // Each pass cuts what the previous one left, so the result ends at the earliest of the four
    // characters whatever their order here.
    for (char stop : {' ', '\t', ';', '#'}) {
        auto p = entry.find(stop);
        if (p != std::string_view::npos) entry = entry.substr(0, p);
    }
    return std::string(entry);
}

// The numeric reading of an address part. The "/N" suffix is a prefix
// length with or without the "CIDR" word, as the host-list pages store it.
bool DecodeRange(std::string_view s, IPAddress& firstOut, IPAddress& lastOut) {
    std::size_t pos = 0;
    bool bracket = false;
    if (pos < s.size() && s[pos] == '[') {
        bracket = true;
        ++pos;
    }
    std::uint32_t first = 0, last = 0;  // host order
    int bytes = 0;
    bool star = false;
    // Stays true while the last byte read is a plain number; "*" and "-" clear it, and then no
    // "/N" is read.
    bool lastSingle = true;
    while (bytes < 4) {
        if (bytes > 0) {
            if (pos >= s.size() || s[pos] != '.') break;
            // A "." must be followed by another byte.
            if (pos + 1 >= s.size() || !(IsDigit(s[pos + 1]) || s[pos + 1] == '*')) return false;
            ++pos;
        }
        int shift = 8 * (3 - bytes);
        if (pos < s.size() && s[pos] == '*') {
            star = true;
            ++pos;
            last |= 0xFFu << shift;
            lastSingle = false;
        } else {
            // "10.*.5" would not be one unbroken range, which is all that two end points can
            // express.
            if (star) return false;  // after a "*" only further "*" bytes
            std::uint32_t v;
            if (!ReadByte(s, pos, v, 255)) return false;
            first |= v << shift;
            last |= v << shift;
        }
        ++bytes;
    }
    if (bytes == 0) return false;
    // Bit position of the last byte given: 0 after four bytes, 16 after two.
    int lastShift = 8 * (4 - bytes);
    if (!star && pos < s.size() && s[pos] == '-') {
        ++pos;
        std::uint32_t v;
        if (!ReadByte(s, pos, v, 255)) return false;
        std::uint32_t shift = std::uint32_t(lastShift);
        std::uint32_t lo = (first >> shift) & 0xFFu;
        if (v < lo) return false;  // an empty range is no address at all
        last = (last & ~(0xFFu << shift)) | (v << shift);
        lastSingle = false;
    }
    // Bytes not given vary fully.
    if (bytes < 4) {
        std::uint32_t low = (lastShift >= 32) ? 0xFFFFFFFFu : ((1u << lastShift) - 1);
        last |= low;
    }
    if (lastSingle && pos < s.size() && s[pos] == '/') {
        ++pos;
        std::uint32_t n;
        if (!ReadByte(s, pos, n, 0xFFFFFFFFu)) return false;
        if (n < 32) {
            std::uint32_t mask = n == 0 ? 0 : (0xFFFFFFFFu << (32 - n));
            first &= mask;
            last = first | ~mask;
        } else {
            last = first;
        }
    }
    if (bracket) {
        if (pos >= s.size() || s[pos] != ']') return false;
        ++pos;
    }
    // Leftover text means the entry is no address, so "10.1.2.3.example" goes on to be a name. The
    // outputs are set on success alone.
    if (pos != s.size()) return false;
    firstOut = NetOrder(first);
    lastOut = NetOrder(last);
    return true;
}

// ------------------------------------------------------------------ records

// access held.
void AddNumericRecord(HLrecord& list, IPAddress first, IPAddress last, bool expansionAllowed) {
    std::uint32_t f = HostOrder(first), l = HostOrder(last);
    bool single = first == last;
    // An address or range already covered is not stored again, and then gets no look-up of its own
    // either. Earlier singles inside a new, wider range stay, so FindAllAddresses can return such
    // an address twice.
    for (const NumericRecord& r : list.numnames) {
        if (r.range) {
            if (HostOrder(r.numaddr) <= f && l <= HostOrder(r.numaddr2)) return;
        } else if (single && r.numaddr == first) {
            return;
        }
    }
    NumericRecord r;
    r.range = !single;
    // A range is never looked up by address, even when expansion is allowed.
    r.expand = expansionAllowed && !r.range;
    r.numaddr = first;
    r.numaddr2 = last;
    list.numnames.push_back(r);
}

bool Wild(std::string_view name) {
    // Text after a NUL does not count when wildcards are sought.
    auto nul = name.find('\0');
    if (nul != std::string_view::npos) name = name.substr(0, nul);
    return name.find_first_of("*?") != std::string_view::npos;
}

// access held.
void AddTextRecord(HLrecord& list, std::string_view name, bool expansionAllowed) {
    std::string n(name.substr(0, MaxEntry));
    if (n.empty()) return;
    // A name that a stored pattern matches adds nothing to matching, so it is dropped and not
    // looked up. The order counts: a pattern arriving after the name leaves both stored.
    for (const TextRecord& r : list.textnames)
        if (WildCard::WildMatch(n, r.textaddr)) return;
    // A pattern cannot be asked of the name service, so it never gets the expand mark.
    list.textnames.push_back(TextRecord{expansionAllowed && !Wild(n), n});
}

// access held.
void UpdateList(HLrecord& list, std::span<const std::string> entries, bool ExpandNumeric) {
    for (const std::string& raw : entries) {
        DecodedEntry d = DecodeEntry(std::string_view(raw).substr(0, MaxEntry));
        // ExpandNumeric governs addresses alone; names are offered for expansion regardless. An
        // entry that is blank or all comment decodes to neither kind and adds nothing.
        if (d.numeric)
            AddNumericRecord(list, d.first, d.last, ExpandNumeric);
        else if (!d.name.empty())
            AddTextRecord(list, d.name, true);
    }
}

// Names that came from a look-up by address count only when they resolve
// back to that address; otherwise whoever controls the reverse zone could
// put any name on the list.
bool ForwardConfirmed(Resolver& r, std::string_view name, IPAddress address) {
    if (name.empty()) return false;
    auto fwd = r.ByName(name);
    // A failed look-up counts as unconfirmed, so trouble in the name service leaves names out
    // instead of letting them in.
    if (!fwd) return false;
    return std::find(fwd->addresses.begin(), fwd->addresses.end(), address) !=
           fwd->addresses.end();
}

// access held.
void AddHostName(HLrecord& list, std::string_view name) {
    if (name.empty()) return;
    // Names found by a look-up are not looked up again, which keeps the expansion from feeding
    // itself.
    AddTextRecord(list, name, false);
    if (list.IsLocal) {
        auto dot = name.find('.');
        // On a local list "host.example.org" also adds "host". A leading dot would give an empty
        // label and is passed over.
        if (dot != std::string_view::npos && dot > 0) AddTextRecord(list, name.substr(0, dot), false);
    }
}

// access held. `confirmFor` set: the entry came from a look-up by that address.
void ExtractHostInfo(HLrecord& list, Resolver& r, const HostEntry& e,
                     std::optional<IPAddress> confirmFor) {
    // With confirmFor set, each name tested costs a forward look-up of its own.
    auto accept = [&](const std::string& n) {
        return !confirmFor || ForwardConfirmed(r, n, *confirmFor);
    };
    if (!e.officialName.empty() && accept(e.officialName)) AddHostName(list, e.officialName);
    std::size_t na = 0;
    for (const std::string& a : e.aliases) {
        // Rejected aliases count too, which bounds the look-ups as well as the additions.
        if (na++ >= MaxAliases) break;
        if (accept(a)) AddHostName(list, a);
    }
    std::size_t nn = 0;
    for (IPAddress a : e.addresses) {
        if (nn++ >= MaxHostAddresses) break;
        // After a look-up by address, other addresses in the answer are not taken over.
        if (confirmFor && a != *confirmFor) continue;
        AddNumericRecord(list, a, a, false);
    }
}

// access held.
void ExpandAllAliases(HLrecord& list, bool ExpandNumeric) {
    // One resolver serves the whole walk, even if SetResolver is called meanwhile.
    auto r = CurrentResolver();
    // Records appended while expanding never need expansion themselves, so
    // walking by index over the growing vectors is enough.
    for (std::size_t i = 0; i < list.textnames.size(); ++i) {
        if (!list.textnames[i].expand) continue;
        // Cleared before asking, so a name that fails to resolve is not tried again until the list
        // is reloaded.
        list.textnames[i].expand = false;
        // A copy is needed because ExtractHostInfo can append to textnames, and a reallocation
        // would leave a reference dangling.
        std::string name = list.textnames[i].textaddr;
        if (auto e = r->ByName(name)) ExtractHostInfo(list, *r, *e, std::nullopt);
    }
    if (!ExpandNumeric) return;
    for (std::size_t i = 0; i < list.numnames.size(); ++i) {
        if (!list.numnames[i].expand || list.numnames[i].range) continue;
        list.numnames[i].expand = false;
        IPAddress a = list.numnames[i].numaddr;
        if (auto e = r->ByAddress(a)) ExtractHostInfo(list, *r, *e, a);
    }
}

void FlushHostList(HLrecord& list) {
    list.textnames.clear();
    list.numnames.clear();
}

bool MatchNumeric(const HLrecord& list, IPAddress address) {
    std::uint32_t a = HostOrder(address);
    for (const NumericRecord& r : list.numnames) {
        if (r.range) {
            if (HostOrder(r.numaddr) <= a && a <= HostOrder(r.numaddr2)) return true;
        } else if (r.numaddr == address) {
            return true;
        }
    }
    return false;
}

bool MatchByName(const HLrecord& list, std::string_view name) {
    for (const TextRecord& r : list.textnames)
        if (WildCard::WildMatch(name, r.textaddr)) return true;
    return false;
}

std::vector<std::string> ReadList(Profile::Handle& h, std::string_view app, std::string_view key) {
    std::vector<std::string> out;
    Profile::StringList sl = Profile::GetStringList(h, app, key);
    for (;;) {
        // An empty string ends the reading, so the strings before it are the whole result.
        std::string s = Profile::NextString(sl);
        if (s.empty()) break;
        out.push_back(std::move(s));
    }
    Profile::CloseStringList(sl);
    return out;
}

std::vector<std::string> ReadMasterList(std::string_view app, std::string_view key) {
    std::vector<std::string> entries;
    WINI::INIHandle hini = WINI::OpenINI();
    // If the profile cannot be opened the result is empty, and the refresh that asked for it ends
    // with no stored entries.
    if (hini.Valid()) {
        auto g = hini.Use();
        entries = ReadList(*g, app, key);
    }
    WINI::CloseINI(hini);
    return entries;
}

}  // namespace

DecodedEntry DecodeEntry(std::string_view entry) {
    DecodedEntry d;
    bool hadCIDR;
    std::string e = CleanEntry(entry, hadCIDR);
    if (e.empty()) return d;
    // The numeric reading comes first, and whatever it refuses is taken as a name. A refusal
    // leaves first and last at zero.
    if (DecodeRange(e, d.first, d.last)) {
        d.numeric = true;
        return d;
    }
    if (e[0] == '.') e[0] = '*';
    d.name = std::move(e);
    return d;
}

namespace {

// Exactly four decimal bytes joined by dots, in host order.
bool ReadDottedQuad(std::string_view s, std::uint32_t& out) {
    // Stricter than DecodeRange: short forms, "*" and "-" are refused, so NormaliseEntry leaves
    // entries using them as typed.
    std::size_t pos = 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= s.size() || s[pos] != '.') return false;
            ++pos;
        }
        std::uint32_t b;
        if (!ReadByte(s, pos, b, 255)) return false;
        v = (v << 8) | b;
    }
    if (pos != s.size()) return false;
    out = v;
    return true;
}

std::string Dotted(std::uint32_t v) {
    return std::to_string(v >> 24) + '.' + std::to_string((v >> 16) & 0xFF) + '.' +
           std::to_string((v >> 8) & 0xFF) + '.' + std::to_string(v & 0xFF);
}

// The same test as in CleanEntry. The two must agree, or a normalised entry could decode
// differently from the typed one.
bool StartsWithCIDRWord(std::string_view e) {
    if (e.size() <= 4 || !MiscFuncs::HeadMatch(e, "CIDR")) return false;
    char next = e[4];
    return next == ' ' || next == '\t' || IsDigit(next) || next == '[';
}

std::string_view SkipBlanks(std::string_view e) {
    std::size_t i = 0;
    while (i < e.size() && (e[i] == ' ' || e[i] == '\t')) ++i;
    return e.substr(i);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

NormalisedEntry NormaliseEntry(std::string_view typed) {
    using Problem = NormalisedEntry::Problem;
    NormalisedEntry r;
    std::string_view e = SkipBlanks(typed);
    // Every "CIDR" word goes, so that a second pass finds nothing to change.
    while (StartsWithCIDRWord(e)) e = SkipBlanks(e.substr(4));
    std::size_t cut = e.find_first_of(" \t;#");
    std::string_view address = e.substr(0, cut);
    std::string_view comment = cut == std::string_view::npos ? std::string_view{} : e.substr(cut);
    // The brackets come off here and both go back on at the end, which supplies a missing "]".
    bool bracket = !address.empty() && address.front() == '[';
    if (bracket) {
        address.remove_prefix(1);
        if (!address.empty() && address.back() == ']') address.remove_suffix(1);
    }
    // Reached for blank input, for a comment alone and for "[]".
    if (address.empty()) {
        r.problem = Problem::Empty;
        return r;
    }
    std::string a(address);
    if (a.front() == '.') {
        a.insert(a.begin(), '*');
    } else if (auto slash = a.find('/'); slash != std::string::npos) {
        std::uint32_t v;
        std::size_t pos = slash + 1;
        std::uint64_t n = 0;
        bool digits = false;
        while (pos < a.size() && IsDigit(a[pos])) {
            // Held at 1000, so many digits cannot overflow and the value still counts as too long.
            n = std::min<std::uint64_t>(n * 10 + std::uint64_t(a[pos] - '0'), 1000);
            digits = true;
            ++pos;
        }
        if (digits && ReadDottedQuad(std::string_view(a).substr(0, slash), v)) {
            // Masking a prefix above 32 would name some other network.
            if (n > 32) {
                r.problem = Problem::PrefixTooLong;
                return r;
            }
            std::uint32_t mask = n == 0 ? 0 : (0xFFFFFFFFu << (32 - n));
            a = Dotted(v & mask) + a.substr(slash);
        }
    }
    std::string out = bracket ? "[" + a + "]" : a;
    out.append(comment);
    // Tested last, because an added "*" or "]" can lengthen the entry and the comment counts as
    // well.
    if (out.size() > MaxEntryLength) {
        r.problem = Problem::TooLong;
        return r;
    }
    r.entry = std::move(out);
    return r;
}

bool SameAddressPart(std::string_view a, std::string_view b) {
    DecodedEntry x = DecodeEntry(a), y = DecodeEntry(b);
    if (x.numeric || y.numeric) return x.numeric && y.numeric && x.first == y.first && x.last == y.last;
    return !x.name.empty() && EqualNoCase(x.name, y.name);
}

HostList CreateHostList(std::string_view LogName, bool local) {
    HostList list(std::make_unique<HLrecord>().release());
    list->IsLocal = local;
    list->LogLabel = std::string(LogName.substr(0, 128));
    return list;
}

// No lock is taken, so the caller must know that no other thread still uses the list.
void DestroyHostList(HostList& list) { list.reset(); }

void LoadEntries(HLrecord& list, std::span<const std::string> entries, bool ExpandNumeric) {
    // One hold covers emptying, filling and expanding, so a matcher never meets a half-loaded
    // list.
    std::lock_guard lk(list.access);
    FlushHostList(list);
    UpdateList(list, entries, ExpandNumeric);
    ExpandAllAliases(list, ExpandNumeric);
}

void RefreshLocalList(const WINI::INIHandle& hini, HLrecord& list) {
    std::vector<std::string> entries;
    // The profile is read before the list is locked, since LoadEntries takes the lock itself. An
    // invalid handle empties the list.
    if (hini.Valid()) {
        auto g = hini.Use();
        entries = ReadList(*g, "$SYS", "Local");
    }
    LoadEntries(list, entries, false);
}

void RefreshHostList(std::string_view app, std::string_view key, HLrecord& list,
                     bool ExpandNumeric) {
    std::lock_guard lk(list.access);
    FlushHostList(list);
    std::vector<std::string> entries = ReadMasterList(app, key);
    UpdateList(list, entries, ExpandNumeric);
    ExpandAllAliases(list, ExpandNumeric);
}

void RefreshHostList2(std::string_view app, std::string_view key, HLrecord& list,
                      std::span<const IPAddress> InitialAddresses, bool ExpandNumeric) {
    std::lock_guard lk(list.access);
    FlushHostList(list);
    for (IPAddress a : InitialAddresses) {
        if (a == 0) break;
        AddNumericRecord(list, a, a, ExpandNumeric);
    }
    // With ExpandNumeric false this pass finds nothing to do, as the list holds only addresses.
    // The later pass skips what was expanded here, because the marks are cleared.
    ExpandAllAliases(list, ExpandNumeric);
    std::vector<std::string> entries = ReadMasterList(app, key);
    UpdateList(list, entries, ExpandNumeric);
    ExpandAllAliases(list, ExpandNumeric);
}

std::vector<IPAddress> FindAllAddresses(HLrecord& list, std::size_t capacity) {
    std::lock_guard lk(list.access);
    std::vector<IPAddress> out;
    for (const NumericRecord& r : list.numnames) {
        if (out.size() >= capacity) break;
        std::uint32_t a = HostOrder(r.numaddr);
        std::uint32_t last = r.range ? HostOrder(r.numaddr2) : a;
        for (;;) {
            if (out.size() >= capacity) break;
            out.push_back(NetOrder(a));
            if (a >= last) break;
            ++a;
        }
    }
    return out;
}

bool MatchHostName(HLrecord& list, std::string_view name) {
    std::lock_guard lk(list.access);
    std::string n(name);
    if (Inet2Misc::NameIsNumeric(n)) {
        in_addr a{};
        // inet_pton accepts the full four-part form only.
        if (::inet_pton(AF_INET, n.c_str(), &a) != 1) {
            // inet_addr's shorter forms ("10.1") are numeric too.
            a.s_addr = ::inet_addr(n.c_str());
        }
        // A numeric name is compared with address records alone, never with name patterns.
        return MatchNumeric(list, a.s_addr);
    }
    return MatchByName(list, name);
}

bool MatchAnAddress(HLrecord& list, IPAddress address) {
    std::lock_guard lk(list.access);
    if (MatchNumeric(list, address)) return true;
    // Without names to compare, the look-up by address is spared.
    if (list.textnames.empty()) return false;
    auto r = CurrentResolver();
    auto e = r->ByAddress(address);
    if (!e || e->officialName.empty()) return false;
    // The confirmation used in expansion applies here too: a reverse name alone must not satisfy a
    // pattern. Only the official name is tried.
    if (!ForwardConfirmed(*r, e->officialName, address)) return false;
    return MatchByName(list, e->officialName);
}

}  // namespace HostLists
