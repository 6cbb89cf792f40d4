// The host-list pages: loading, the page commands and storing the list.
#include "HostListPages.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "CommonSettings.h"
#include "HostLists.h"
#include "KVSINI.h"
#include "Languages.h"
#include "RProfstore.h"

namespace HostListPages {

namespace {

using RProfstore::ServerApp;

// Loads, edits and stores one host list; the same code serves seven categories, which differ in
// control IDs and profile key. Load fills two vectors: storedList_ keeps the entries as read,
// entries_ holds the normalised ones that the page commands change. StoreData derives the list to
// write from entries_ and compares it with storedList_ to decide whether a write is needed. The
// commands that change the list work only once loading has completed and while the profile is
// writable, and they call NoteEdit after a change.
constexpr Layout Layouts[] = {
    {"Local", 1000, 1002, 1003, 1006, 1007, 1005, 1004, 1001, 1010},
    {"Chunking", 1350, 1362, 1363, 1364, 1365, 1366, 1361, 1367, 1368},
    {"noTLS", 2400, 2402, 2403, 2404, 2405, 2406, 2401, 2407, 2408},
    {"Whitelist", 1150, 1152, 1153, 1158, 1157, 1155, 1154, 1151, 1159},
    {"Trusted", 1100, 1102, 1103, 1108, 1107, 1105, 1104, 1101, 1109},
    {"GateFor", 1300, 1302, 1303, 1308, 1307, 1305, 1304, 1301, 1309},
    {"Banned", 1200, 1202, 1203, 1208, 1207, 1205, 1204, 1201, 1209},
};

using PageModel::Say;

// The message for an entry the list cannot take ("" for an empty one, which
// is simply not added).
std::string Refusal(const HostLists::NormalisedEntry& n, std::string_view typed) {
    using P = HostLists::NormalisedEntry::Problem;
    // Any other problem gives an empty text, which Add also returns on success; there, a position
    // still at -1 tells that nothing went in.
    switch (n.problem) {
        case P::PrefixTooLong: return Say("HostList.badprefix", typed);
        case P::TooLong: return Say("HostList.toolong", typed);
        default: return {};
    }
}

// One call on the head frees the whole chain that getifaddrs allocated, so the nodes must not be
// freed singly.
struct IfAddrsFree {
    void operator()(ifaddrs* p) const noexcept { ::freeifaddrs(p); }
};

}  // namespace

// The enum value is the row index, so Category and Layouts must keep the same order: mayrelay is 4
// and picks the fifth row, "Trusted".
const Layout& LayoutOf(Category c) { return Layouts[static_cast<int>(c)]; }

// The strict box is declared by hand because its value can come from either of two keys; the chunk
// size is an ordinary key that LoadKeys and StoreKeys deal with.
Page::Page(Category category, bool multidomain) : category_(category), multidomain_(multidomain) {
    if (category_ == Category::local) DeclareCheck(ID::StrictChecking);
    if (category_ == Category::chunking)
        UseKeys({{.kind = PageModel::Kind::Number, .id = ID::MaxChunkSize, .key = "maxchunksize",
                  .dflt = DefaultMaxChunkSize, .min = 1, .label = "Chunking.max.Label"}});
}

Page::~Page() = default;

void Page::Load() {
    SetReadOnly(!KVSINI::OpenINIFile());
    const char* key = Controls().name;
    storedList_.clear();
    RProfstore::StringReadState state;
    RProfstore::GetStringList(ServerApp, key, state);
    // An empty string marks the end of the list, so an entry can never be empty.
    for (;;) {
        std::string s;
        RProfstore::NextString(state, s, 512);
        if (s.empty()) break;
        storedList_.push_back(std::move(s));
    }
    RProfstore::CloseStringList(state);
    // Entries in an older form show (and are stored) in the canonical one;
    // one the list could not take now is kept as it stands.
    entries_.clear();
    // storedList_ keeps the raw text, so an entry that normalising changed makes the lists differ
    // in StoreData and is rewritten even without an edit.
    for (const std::string& s : storedList_) {
        auto n = HostLists::NormaliseEntry(s);
        entries_.push_back(n.problem == HostLists::NormalisedEntry::Problem::None ? n.entry : s);
    }
    if (category_ == Category::local) {
        // The domain module reads StrictMatching; older versions of this page
        // stored the flag as StrictChecking, which is taken over when alone.
        std::uint8_t b = 0;
        // strictPresent_ stands for the new key alone; a flag found only under the old key is
        // thereby still due to be written under the new one.
        strictPresent_ = RProfstore::INIFetch(ServerApp, StrictKey, b);
        if (!strictPresent_) RProfstore::INIFetch(ServerApp, OldStrictKey, b);
        oldStrictPresent_ = RProfstore::KeyExists(ServerApp, OldStrictKey);
        storedStrict_ = b != 0;
        SetChecked(ID::StrictChecking, storedStrict_);
    }
    LoadKeys();
    KVSINI::CloseINIFile();
}

std::string Page::Add(std::string_view typed, int selected, int& position) {
    position = -1;
    if (!LoadCompleted() || ReadOnly()) return {};
    auto n = HostLists::NormaliseEntry(typed);
    if (n.problem != HostLists::NormalisedEntry::Problem::None) return Refusal(n, typed);
    // The entry goes in below the selected one: with 2 selected it lands at 3. Without a valid
    // selection it goes to the top.
    int at = selected >= 0 && selected < int(entries_.size()) ? selected + 1 : 0;
    entries_.insert(entries_.begin() + at, std::move(n.entry));
    position = at;
    NoteEdit();
    return {};
}

std::string Page::Edit(int selected, std::string_view typed) {
    if (!LoadCompleted() || ReadOnly() || selected < 0 || selected >= int(entries_.size())) return {};
    auto n = HostLists::NormaliseEntry(typed);
    if (n.problem != HostLists::NormalisedEntry::Problem::None) return Refusal(n, typed);
    // Duplicates are let in here and in Add; StoredForm leaves out the later one when the list is
    // stored.
    entries_[std::size_t(selected)] = std::move(n.entry);
    NoteEdit();
    return {};
}

bool Page::Promote(int selected) {
    // Position 0 is refused because it has no entry above to swap with.
    if (!LoadCompleted() || ReadOnly() || selected <= 0 || selected >= int(entries_.size())) return false;
    std::swap(entries_[std::size_t(selected)], entries_[std::size_t(selected - 1)]);
    NoteEdit();
    return true;
}

bool Page::Delete(int selected) {
    if (!LoadCompleted() || ReadOnly() || selected < 0 || selected >= int(entries_.size())) return false;
    entries_.erase(entries_.begin() + selected);
    NoteEdit();
    return true;
}

bool Page::AddAllAvailable() const { return !RProfstore::RemoteOperation(); }

std::string Page::AddAllLocal() {
    // The addresses found here are this workstation's, not those of the
    // machine whose profile is open.
    if (!AddAllAvailable()) return Say("Local.noaddallremote");
    if (!LoadCompleted() || ReadOnly()) return {};
    for (std::uint32_t a : MachineAddresses()) {
        // Only an entry that stands for exactly this address counts as present; a range that
        // merely contains it does not keep the address from being added.
        bool present = std::any_of(entries_.begin(), entries_.end(), [&](const std::string& e) {
            auto d = HostLists::DecodeEntry(e);
            return d.numeric && d.first == a && d.last == a;
        });
        if (present) continue;
        // The address is in network order, so its bytes in memory already run from left to right
        // in the dotted form, whatever the machine's own byte order.
        const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
        entries_.push_back("[" + std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' +
                           std::to_string(b[2]) + '.' + std::to_string(b[3]) + "]");
        NoteEdit();
    }
    return {};
}

std::vector<std::uint32_t> Page::MachineAddresses() {
    std::vector<std::uint32_t> out;
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return out;
    std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);
    for (ifaddrs* p = raw; p != nullptr; p = p->ifa_next) {
        // An interface may have no address at all, hence the null test before the family is read.
        // Loopback is not filtered out.
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
        std::uint32_t a = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
}

std::vector<std::string> Page::StoredForm() const {
    std::vector<std::string> out;
    for (const std::string& e : entries_) {
        // Comparing with the entries already kept lets the first of several win and preserves the
        // order: A, B, A becomes A, B.
        bool dup = std::any_of(out.begin(), out.end(), [&](const std::string& earlier) {
            return HostLists::SameAddressPart(earlier, e);
        });
        if (!dup) out.push_back(e);
    }
    return out;
}

bool Page::StoreData() {
    if (!LoadCompleted() || ReadOnly()) return false;
    bool ok = true;
    // This must come before StoredForm, so that the addresses filled in are part of this very
    // store.
    if (category_ == Category::local && multidomain_ && entries_.empty()) {
        if (AddAllAvailable())
            AddAllLocal();
        else
            Report(Say("Local.noautofillremote"));
    }
    std::vector<std::string> list = StoredForm();
    KVSINI::OpenINIFile();
    if (list != storedList_) {
        std::vector<std::uint8_t> bytes;
        for (const std::string& e : list) {
            bytes.insert(bytes.end(), e.begin(), e.end());
            // Each entry ends in a zero byte and one more closes the list: "a" and "bc" take 2 + 3
            // + 1 = 6 bytes. An empty list is written as no bytes.
            bytes.push_back(0);
        }
        if (!list.empty()) bytes.push_back(0);
        // storedList_ follows only a successful write, so after a failure the next store still
        // sees a difference and tries again.
        if (RProfstore::INIPutBinary(ServerApp, Controls().name, bytes))
            storedList_ = list;
        else
            ok = false;
    }
    if (list != entries_) {
        entries_ = list;
        Changed(Controls().listBox);
    }
    if (category_ == Category::local) {
        bool now = Checked(ID::StrictChecking);
        // The second condition carries an unchanged flag over from the old key, which would
        // otherwise never get its new name.
        if (now != storedStrict_ || (oldStrictPresent_ && !strictPresent_)) {
            std::uint8_t b = now ? 1 : 0;
            if (RProfstore::INIPut(ServerApp, StrictKey, b)) {
                storedStrict_ = now;
                strictPresent_ = true;
            } else {
                ok = false;
            }
        }
        // The old key goes only once the new one holds the flag.
        if (oldStrictPresent_ && strictPresent_) {
            if (RProfstore::INIDeleteKey(ServerApp, OldStrictKey)) oldStrictPresent_ = false;
            else ok = false;
        }
    }
    // StoreKeys stands first so that it runs even when an earlier step has already failed.
    ok = StoreKeys() && ok;
    KVSINI::CloseINIFile();
    for (int id : InvalidFields()) Report(Problem(id));
    RememberShown();
    return ok;
}

}  // namespace HostListPages
