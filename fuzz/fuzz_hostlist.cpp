// Fuzz target: host-list entries as the server-side matcher reads them from
// a profile string list (one entry per NUL- or LF-separated piece), widened
// through a fixed in-memory resolver, then matched by name and address.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostLists.h"
#include "Inet2Misc.h"

namespace {

using HostLists::IPAddress;

void Check(bool ok) {
    if (!ok) std::abort();
}

std::uint32_t Hash(std::string_view s) {
    std::uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

// Never asks the network: names starting with "h" resolve to an address
// made from the name, addresses of 10.0.0.0/8 resolve back to such a name.
class FixedResolver : public HostLists::Resolver {
public:
    std::optional<HostLists::HostEntry> ByName(std::string_view name) override {
        if (name.empty() || name[0] != 'h') return std::nullopt;
        HostLists::HostEntry e;
        e.officialName = std::string(name.substr(0, 64)) + ".example";
        e.aliases = {"alias." + std::string(name.substr(0, 16))};
        e.addresses = {htonl(0x0A000000u | (Hash(name) & 0xFFFFu)), htonl(0x7F000001u)};
        return e;
    }
    std::optional<HostLists::HostEntry> ByAddress(IPAddress address) override {
        const std::uint32_t h = ntohl(address);
        if ((h >> 24) != 10) return std::nullopt;
        HostLists::HostEntry e;
        e.officialName = "h" + std::to_string(h & 0xFFFFu);
        e.addresses = {address};
        return e;
    }
};

std::string Dotted(IPAddress a) {
    char buf[INET_ADDRSTRLEN];
    in_addr in{};
    in.s_addr = a;
    ::inet_ntop(AF_INET, &in, buf, sizeof buf);
    return buf;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    HostLists::SetResolver(std::make_shared<FixedResolver>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 20000) return 0;
    const bool expandNumeric = data[0] & 1;
    const bool local = data[0] & 2;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> entries;
    for (std::size_t pos = 0; pos <= text.size() && entries.size() < 200;) {
        std::size_t end = text.find_first_of(std::string_view("\n\0", 2), pos);
        if (end == std::string_view::npos) end = text.size();
        // Stored entries hold at most 256 characters; longer ones are cut
        // on loading, which the checks below do not model.
        if (end > pos) entries.emplace_back(text.substr(pos, std::min<std::size_t>(end - pos, 256)));
        pos = end + 1;
    }

    std::vector<HostLists::DecodedEntry> decoded;
    for (const std::string& e : entries) {
        HostLists::DecodedEntry d = HostLists::DecodeEntry(e);
        if (d.numeric) {
            Check(d.name.empty());
            Check(ntohl(d.first) <= ntohl(d.last));
        } else if (!d.name.empty()) {
            Check(d.name[0] != '.' && d.name.find_first_of(" \t;#") == std::string::npos);
        }
        // Decoding is a function of the entry's text alone.
        const HostLists::DecodedEntry again = HostLists::DecodeEntry(e);
        Check(again.numeric == d.numeric && again.first == d.first && again.last == d.last && again.name == d.name);
        decoded.push_back(std::move(d));
    }

    HostLists::HostList list = HostLists::CreateHostList("fuzz", local);
    HostLists::LoadEntries(*list, entries, expandNumeric);
    // What an entry says is on the list.
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const HostLists::DecodedEntry& d = decoded[i];
        if (d.numeric) {
            Check(HostLists::MatchAnAddress(*list, d.first));
            Check(HostLists::MatchAnAddress(*list, d.last));
            Check(HostLists::MatchHostName(*list, Dotted(d.first)));
        } else if (!d.name.empty() && d.name.find_first_of("*?") == std::string::npos &&
                   !Inet2Misc::NameIsNumeric(std::string_view(d.name))) {
            Check(HostLists::MatchHostName(*list, d.name));
        }
    }
    const std::vector<IPAddress> all = HostLists::FindAllAddresses(*list, 43);
    Check(all.size() <= 43);
    for (IPAddress a : all) Check(HostLists::MatchAnAddress(*list, a));
    HostLists::MatchHostName(*list, entries.empty() ? std::string() : entries.back());
    HostLists::MatchAnAddress(*list, htonl(0x0A000001u));
    HostLists::DestroyHostList(list);
    return 0;
}
