// The domain list, the machine's addresses and the per-user questions of
// the mail server, read from the layout that Setup writes.
#include "Domains.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>

#include "FileOps.h"
#include "Inet2Misc.h"
#include "PassEncrypt.h"
#include "Paths.h"
#include "WildCard.h"
#include "Wipe.h"

namespace Domains {

// Publishes the list of mail domains together with a map from the machine's addresses to domains,
// and answers questions about names, users and passwords from them. A refresh reads the master
// profile, builds new records aside and swaps them in under the locks; look-ups copy shared
// pointers out under a lock and then work without it, so old records live until their last holder
// drops them. Start must precede a refresh, and the list stays empty until the first one. A login
// search keeps its remaining candidates in this record, which StartDomainSearch fills, NextDomain
// consumes and EndDomainSearch frees.
struct SSrecord {
    std::vector<Domain> pos;  // candidates still to try
    std::string username;
    std::string domainname;
};

// Defined here because callers see SSrecord only as an incomplete type, and deleting it needs the
// full definition above.
void SearchStateDeleter::operator()(SSrecord* p) const noexcept { std::default_delete<SSrecord>()(p); }

namespace {

constexpr std::size_t NameCapacity = 255;
constexpr std::size_t PathCapacity = 511;

std::vector<InterfaceRecord> SystemInterfaces() {
    std::vector<InterfaceRecord> out;
    ifaddrs* list = nullptr;
    // A failed listing gives an empty vector, which a refresh treats as a machine without
    // addresses.
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        // getifaddrs reports interfaces without an address with a null ifa_addr, so the null test
        // must come before the family is read.
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
        InterfaceRecord r;
        r.name = p->ifa_name ? p->ifa_name : "";
        r.ipv4 = true;
        r.address = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
        out.push_back(std::move(r));
    }
    ::freeifaddrs(list);
    return out;
}

// State shared by the whole module. The four flags are atomic and can be read without a lock; the
// other members, apart from LogID, are guarded by the mutex at the head of their group.
struct State {
    std::atomic<bool> PasswordsEncrypted{false};
    std::atomic<bool> RelayEverything{false};
    std::atomic<bool> MultidomainMode{false};
    std::atomic<bool> SingleMatch{false};

    std::mutex refreshLock;  // one refresh at a time; taken before the others

    std::mutex MasterListLock;
    std::vector<Domain> MasterDomainList;
    std::string MailRoot = "./";

    std::mutex OurIPAddressesLock;
    std::vector<IPAddress> OurIPAddresses;
    IPAddress OurMainAddress = 0;
    // Entry j holds the domains served on OurIPAddresses[j], so both are guarded by the same lock
    // and an index found in one is used in the other. The address list is capped at MaxAddresses,
    // which keeps that index in range.
    std::array<std::vector<Domain>, MaxAddresses> AddressMap;

    std::mutex sourceLock;
    InterfaceSource source = nullptr;

    TransLog::LogRef LogID;

    std::mutex keyLock;
    // Created and loaded when the first encrypted password is read, then kept until Finish.
    std::unique_ptr<PassEncrypt::State> key;
};

// Never destroyed: a thread may still log or look up while the program
// exits, and no destructor should run work at exit.
State& S() {
    // The object is built in static storage without a heap allocation. The initialiser of the
    // static pointer below runs once even when several threads arrive here together.
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* s = ::new (storage) State();
    return *s;
}

std::string Cut(std::string s, std::size_t n) {
    if (s.size() > n) s.resize(n);
    return s;
}

std::string MailRootLocked() {
    State& s = S();
    std::lock_guard lk(s.MasterListLock);
    return s.MailRoot;
}

// Copies the shared pointers, not the records, so callers can open profiles or match hosts without
// holding MasterListLock while a refresh replaces the list.
std::vector<Domain> MasterCopy() {
    State& s = S();
    std::lock_guard lk(s.MasterListLock);
    return s.MasterDomainList;
}

// Leaves flag untouched when the item cannot be read, so the caller's earlier value serves as the
// default.
bool ReadFlag(Profile::Handle& h, std::string_view key, bool& flag) {
    std::uint8_t v = 0;
    if (!Profile::INIGet(h, "$SYS", key, v)) return false;
    flag = v != 0;
    return true;
}

// A byte item read without a size test: the first byte of whatever is there.
bool ReadTrustedByte(Profile::Handle& h, std::string_view app, std::string_view key,
                     std::uint8_t& v) {
    std::size_t copied = 0;
    std::uint8_t b = 0;
    if (!Profile::INIGetTrusted(h, app, key, &b, 1, &copied) || copied == 0) return false;
    v = b;
    return true;
}

std::vector<std::string> ReadStringList(Profile::Handle& h, std::string_view app,
                                        std::string_view key) {
    std::vector<std::string> out;
    Profile::StringList sl = Profile::GetStringList(h, app, key);
    for (;;) {
        std::string s = Profile::NextString(sl);
        // An empty string ends the list, so a name returned from here has at least one character.
        // Multidomain records therefore have a non-empty name, which other code uses to tell them
        // from the single domain.
        if (s.empty()) break;
        out.push_back(std::move(s));
    }
    Profile::CloseStringList(sl);
    return out;
}

// "mail" becomes "mail/", while "mail/" and an empty string stay as they are. Directory names are
// later appended directly to the result.
std::string WithSeparator(std::string dir) {
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir;
}

bool IsInDomain(const Domain& d, std::string_view name) {
    if (!d) return false;
    if (WildCard::WildMatch(name, d->name)) return true;
    // With strict matching only the domain's own name counts, and the host list is not consulted.
    if (d->strictnamematching) return false;
    return HostLists::MatchHostName(*d->hosts, name);
}

// Fills in a record that is not yet published.
void LoadDomainDetails(DomainData& d, const std::string& mailRoot,
                       const std::vector<IPAddress>& ours, bool multi) {
    State& s = S();
    d.DomainMailRoot = mailRoot;
    if (!d.name.empty()) {
        // The name becomes a directory; one that could leave the mail root
        // gets no directory and no profile.
        if (!platform::IsSafeComponent(d.name)) {
            TransLog::LogTransaction(s.LogID, "Domain name refused as a directory name: " + d.name);
            d.DomainMailRoot.clear();
            return;
        }
        // With a mail root of "/mail/" and the name "a.example", the directory becomes
        // "/mail/a.example/", and the domain's own profile is looked for from there.
        d.DomainMailRoot = Cut(mailRoot + d.name + "/", PathCapacity);
        WINI::INIHandle hini =
            multi ? WINI::OpenProfileFile(WINI::INIFromMailRoot(d.DomainMailRoot)) : WINI::OpenINI();
        if (hini.Valid()) {
            {
                auto g = hini.Use();
                bool strict = false;
                ReadFlag(*g, "StrictMatching", strict);
                d.strictnamematching = strict;
            }
            // The host list is read through the handle that is still open, but after the guard's
            // scope has ended.
            HostLists::RefreshLocalList(hini, *d.hosts);
        }
        WINI::CloseINI(hini);
    } else {
        // The single domain has no name and no profile of its own, so its host list comes from the
        // master profile and is seeded with the machine's addresses, closed by a 0.
        std::vector<IPAddress> initial = ours;
        initial.push_back(0);
        HostLists::RefreshHostList2("$SYS", "Local", *d.hosts, initial, true);
    }
}

// ------------------------------------------------------------------ users

bool GetPassword(Profile::Handle& h, std::string_view username, std::string& password) {
    // Reads a password into the caller's string, at most 64 stored bytes and 32 resulting ones.
    // False means the item was missing or could not be decrypted; NextDomain wipes the output in
    // that case.
    State& s = S();
    std::string stored;
    if (!Profile::INIGetString(h, username, "Password", stored)) return false;
    if (stored.size() > 64) {
        // Shrinking a string leaves the cut bytes in its buffer, so they are wiped before the
        // resize. The same order is used for the 32-byte limit below.
        platform::SecureWipe(stored.data() + 64, stored.size() - 64);
        stored.resize(64);
    }
    bool ok = true;
    if (s.PasswordsEncrypted) {
        // Held through loading and decrypting, so two threads cannot load the key at once and
        // Finish cannot release it in the middle of a decryption.
        std::lock_guard lk(s.keyLock);
        if (!s.key) s.key = std::make_unique<PassEncrypt::State>();
        // A failed load is logged and not remembered, so the next password request tries the key
        // file again.
        if (!s.key->HasKey()) {
            PassEncrypt::KeyStatus st = PassEncrypt::LoadKey(*s.key, WINI::ServerDirectory(),
                                                             PassEncrypt::KeyFileMode::openExisting);
            if (!s.key->HasKey()) {
                TransLog::LogTransaction(s.LogID, std::string("Cannot read stored passwords: ") +
                                                      std::string(PassEncrypt::KeyStatusText(st)));
            }
        }
        ok = s.key->HasKey() && PassEncrypt::DecryptPassword(*s.key, stored, password);
        if (ok) {
            // A decrypted password ends at its first zero byte; whatever follows is dropped.
            auto nul = password.find('\0');
            if (nul != std::string::npos) password.resize(nul);
        }
    } else {
        // Overwrites what the caller's string held before, since the assignment may move to
        // another buffer or leave a longer old tail behind.
        platform::SecureWipe(password.data(), password.size());
        password = stored;
    }
    platform::SecureWipe(stored.data(), stored.size());
    if (password.size() > 32) {
        platform::SecureWipe(password.data() + 32, password.size() - 32);
        password.resize(32);
    }
    return ok;
}

bool UserActive(Profile::Handle& h, std::string_view user) {
    // Starts at 1 and the result of the read is ignored, so a user without an Active item counts
    // as active.
    std::uint8_t v = 1;
    Profile::INIGet(h, user, "Active", v);
    return v != 0;
}

std::vector<Domain> MatchingDomains(std::string_view user, std::string_view domain,
                                    const std::vector<Domain>& DL) {
    std::vector<Domain> out;
    for (const Domain& d : DL) {
        // The domain test comes first because IsValidUsername opens a profile for the domain it is
        // given. An empty domain string accepts all the domains in DL.
        if ((domain.empty() || IsInDomain(d, domain)) && IsValidUsername(user, d)) out.push_back(d);
    }
    return out;
}

}  // namespace

void SetInterfaceSource(InterfaceSource source) {
    State& s = S();
    std::lock_guard lk(s.sourceLock);
    s.source = source;
}

void Start(TransLog::LogRef logID) {
    State& s = S();
    // Same order as in a refresh: refreshLock first, then the list and address locks together
    // through scoped_lock, which avoids deadlock between those two.
    std::lock_guard rl(s.refreshLock);
    std::scoped_lock lk(s.MasterListLock, s.OurIPAddressesLock);
    s.PasswordsEncrypted = false;
    s.RelayEverything = false;
    s.MultidomainMode = false;
    s.SingleMatch = false;
    s.MasterDomainList.clear();
    s.MailRoot = "./";
    s.OurIPAddresses.clear();
    s.OurMainAddress = 0;
    for (auto& l : s.AddressMap) l.clear();
    s.LogID = logID;
}

void Finish() {
    State& s = S();
    // Waits for a running refresh to end, so that it cannot publish a list after this has cleared
    // it. Searches still under way keep their own references to the records.
    std::lock_guard rl(s.refreshLock);
    std::scoped_lock lk(s.MasterListLock, s.OurIPAddressesLock);
    s.MasterDomainList.clear();
    for (auto& l : s.AddressMap) l.clear();
    s.LogID = nullptr;
    std::lock_guard kl(s.keyLock);
    s.key.reset();
}

// Rereads the interface list, sorts the addresses into kinds and picks a main address if none is
// set. Returns true when at least one address was classed as dialup.
bool RefreshOurIPAddresses() {
    State& s = S();
    InterfaceSource src;
    {
        std::lock_guard lk(s.sourceLock);
        // Copied out so that the source, which may be slow, runs without either lock held.
        src = s.source;
    }
    std::vector<InterfaceRecord> records = src ? src() : SystemInterfaces();
    std::lock_guard lk(s.OurIPAddressesLock);
    std::array<IPAddress, 4> firstOfKind{};
    std::array<bool, 4> present{};
    bool dialup = false;
    s.OurIPAddresses.clear();
    for (std::size_t position = 0; position < records.size(); ++position) {
        if (s.OurIPAddresses.size() >= MaxAddresses) break;
        const InterfaceRecord& r = records[position];
        if (!r.ipv4) continue;
        s.OurIPAddresses.push_back(r.address);
        InterfaceKind kind;
        // Position counts the records of the source, including skipped ones that are not IPv4.
        // From the tenth record on, the kind is dialup whatever the name or address.
        if (position >= 9) {
            kind = InterfaceKind::dialup;
            dialup = true;
        } else if (r.name == "lo") {
            kind = InterfaceKind::loopback;
        } else if (Inet2Misc::NonRouteable(r.address)) {
            kind = InterfaceKind::internal;
        } else {
            kind = InterfaceKind::normal;
        }
        auto k = std::size_t(kind);
        if (!present[k]) {
            present[k] = true;
            firstOfKind[k] = r.address;
        }
    }
    // A main address that is already set, by SetPrincipalIPAddress or an earlier refresh, is kept;
    // setting it to 0 allows a new choice.
    if (s.OurMainAddress == 0) {
        // Later kinds overwrite earlier ones, so the order of preference is dialup, normal,
        // internal, loopback. With a loopback and a normal address present, the normal one becomes
        // the main address.
        for (std::size_t k = 0; k < 4; ++k)
            if (present[k]) s.OurMainAddress = firstOfKind[k];
    }
    return dialup;
}

void RefreshMasterDomainList() {
    State& s = S();
    std::lock_guard rl(s.refreshLock);
    // Must run before the domains are loaded, because the host list of the single domain and the
    // address map are both built from these addresses.
    RefreshOurIPAddresses();

    bool multi = false;
    std::string mailRoot = "./";
    bool single = false;
    std::vector<std::string> names;
    bool valid;
    {
        WINI::INIHandle hini = WINI::OpenINI();
        valid = hini.Valid();
        if (valid) {
            auto g = hini.Use();
            bool f;
            // These two flags change only when their item is present, so removing it from the
            // profile keeps the last value. The multidomain, mail root and single match settings
            // start from their defaults at each refresh instead.
            if (ReadFlag(*g, "RelayEverything", f)) s.RelayEverything = f;
            if (ReadFlag(*g, "PassEncr", f)) s.PasswordsEncrypted = f;
            ReadFlag(*g, "MultiDomainEnabled", multi);
            std::string root;
            if (Profile::INIGetString(*g, "$SYS", "MailRoot", root)) mailRoot = Cut(root, PathCapacity);
            ReadFlag(*g, "SingleMatch", single);
            if (multi) names = ReadStringList(*g, "$SYS", "Domains");
        }
        WINI::CloseINI(hini);
    }
    mailRoot = WithSeparator(mailRoot);
    bool wasMulti = s.MultidomainMode.exchange(multi);
    if (wasMulti != multi)
        TransLog::LogTransactionL(s.LogID, multi ? "Multidomain mode is enabled"
                                                 : "Multidomain mode has been disabled");
    s.SingleMatch = single;

    // The new list is built aside and published at once, so that searches
    // and look-ups never wait for the name-service look-ups of a refresh.
    std::vector<Domain> list;
    // Also taken when the master profile could not be opened, since multi is then still false; the
    // server falls back to one nameless domain.
    if (!multi) {
        auto d = std::make_shared<DomainData>();
        d->hosts = HostLists::CreateHostList("local", true);
        list.push_back(std::move(d));
    } else if (valid) {
        for (const std::string& n : names) {
            auto d = std::make_shared<DomainData>();
            d->name = Cut(n, NameCapacity);
            d->hosts = HostLists::CreateHostList(d->name, true);
            list.push_back(std::move(d));
        }
    }
    std::vector<IPAddress> ours;
    {
        std::lock_guard lk(s.OurIPAddressesLock);
        ours = s.OurIPAddresses;
    }
    std::array<std::vector<Domain>, MaxAddresses> map;
    for (const Domain& d : list) {
        // Fills the host list, so it has to come before the addresses of that list are looked up.
        LoadDomainDetails(*d, mailRoot, ours, multi);
        for (IPAddress a : HostLists::FindAllAddresses(*d->hosts, MaxAddresses)) {
            if (a == 0) break;
            auto it = std::find(ours.begin(), ours.end(), a);
            // Addresses that do not belong to this machine are left out of the map. When an
            // address occurs twice in ours, find gives the first place, the same one
            // StartDomainSearch will find.
            if (it != ours.end()) {
                auto& entry = map[std::size_t(it - ours.begin())];
                // Inserting at the front reverses the profile's order: if A and then B share an
                // address, a search there tries B before A.
                entry.insert(entry.begin(), d);
            }
        }
    }
    // Declared outside the locked block so that the old records are released after both locks have
    // been given up.
    std::vector<Domain> oldList;
    std::array<std::vector<Domain>, MaxAddresses> oldMap;
    {
        std::scoped_lock lk(s.MasterListLock, s.OurIPAddressesLock);
        s.MailRoot = mailRoot;
        oldList.swap(s.MasterDomainList);
        s.MasterDomainList = std::move(list);
        // Addresses may have changed since `ours` was read: keep only entries
        // whose address is still at the same place.
        for (std::size_t j = 0; j < MaxAddresses; ++j) {
            oldMap[j].swap(s.AddressMap[j]);
            if (j < ours.size() && j < s.OurIPAddresses.size() && ours[j] == s.OurIPAddresses[j])
                s.AddressMap[j] = std::move(map[j]);
        }
    }
    // The old records go when the last search or caller lets go of them.
}

// Deletes the lock file in the directories below each domain's mail root. It does not ask whether
// a lock is in use, so it must not run while sessions have mailboxes open.
void ClearMailboxLocks() {
    for (const Domain& d : MasterCopy()) {
        // A domain whose name was refused as a directory has an empty root; without this test the
        // search would run over the current directory.
        if (d->DomainMailRoot.empty()) continue;
        FileOps::DirectoryEntry e;
        bool found = FileOps::FirstDirEntry(d->DomainMailRoot + "*", false, true, true, e);
        while (found) {
            // These two entries would lead to the mail root itself and its parent, which are not
            // mailboxes.
            if (e.name != "." && e.name != "..") {
                std::string dir = d->DomainMailRoot + e.name;
                FileOps::DeleteFile(platform::ResolvePath(dir, "LOCK.!!!"));
            }
            found = FileOps::NextDirEntry(e);
        }
        FileOps::DirSearchDone(e);
    }
}

void SetPrincipalIPAddress(IPAddress address) {
    State& s = S();
    std::lock_guard lk(s.OurIPAddressesLock);
    s.OurMainAddress = address;
}

// The result is the main address after the refresh, which is the old one unless it was 0.
IPAddress RecomputeLocalDomainNames() {
    RefreshMasterDomainList();
    return OurMainAddress();
}

bool AddressIsLocal(IPAddress address) {
    State& s = S();
    std::lock_guard lk(s.OurIPAddressesLock);
    return std::find(s.OurIPAddresses.begin(), s.OurIPAddresses.end(), address) !=
           s.OurIPAddresses.end();
}

std::vector<IPAddress> OurAddresses() {
    State& s = S();
    std::lock_guard lk(s.OurIPAddressesLock);
    return s.OurIPAddresses;
}

IPAddress OurMainAddress() {
    State& s = S();
    std::lock_guard lk(s.OurIPAddressesLock);
    return s.OurMainAddress;
}

// Takes the first match in list order. Unlike DomainIsLocal, it consults the host list even for a
// strict domain and ignores RelayEverything.
Domain NameToDomain(std::string_view name) {
    for (const Domain& d : MasterCopy()) {
        if (WildCard::WildMatch(name, d->name) || HostLists::MatchHostName(*d->hosts, name)) return d;
    }
    return nullptr;
}

std::string NameOfDomain(const Domain& D) { return D ? D->name : std::string(); }

std::string NameOfFirstDomain() {
    State& s = S();
    std::lock_guard lk(s.MasterListLock);
    return s.MasterDomainList.empty() ? std::string() : s.MasterDomainList.front()->name;
}

bool DomainIsLocal(std::string_view name, Domain& D) {
    State& s = S();
    D = nullptr;
    // When everything is relayed, no name counts as local, and D stays null.
    if (s.RelayEverything) return false;
    std::vector<Domain> list = MasterCopy();
    if (name.empty()) {
        // An empty name stands for the first domain in the list.
        if (!list.empty()) D = list.front();
    } else {
        for (const Domain& d : list) {
            if (IsInDomain(d, name)) {
                D = d;
                break;
            }
        }
    }
    return D != nullptr;
}

WINI::INIHandle OpenDomainINI(const Domain& D) {
    if (!D || !S().MultidomainMode || D->name.empty()) return WINI::OpenINI();
    // A domain without a directory gets an invalid handle instead of the master profile, so its
    // users are not looked up among those of the master profile.
    if (D->DomainMailRoot.empty()) return WINI::INIHandle();
    return WINI::OpenProfileFile(WINI::INIFromMailRoot(D->DomainMailRoot));
}

void CloseDomainINI(const Domain& D, WINI::INIHandle& hini) {
    (void)D;
    WINI::CloseINI(hini);
}

// A user is valid when the domain's profile has an entry of non-zero size under that name and the
// user is active. The open handle is passed on to UserActive, so the profile is opened once.
bool IsValidUsername(std::string_view name, const Domain& D) {
    if (name.empty()) return false;
    WINI::INIHandle hini = OpenDomainINI(D);
    bool result = false;
    if (hini.Valid()) {
        auto g = hini.Use();
        std::size_t size = 0;
        result = Profile::ItemSize(*g, name, "", size) && size != 0 && UserActive(*g, name);
    }
    CloseDomainINI(D, hini);
    return result;
}

bool SMTPAuthAllowed(std::string_view name, const Domain& D) {
    WINI::INIHandle hini = OpenDomainINI(D);
    bool result = false;
    if (hini.Valid()) {
        auto g = hini.Use();
        // The default of 1 allows all users when the item is missing, and name is then not looked
        // up. The user's own SMTPAuth item counts only when SMTPAuthAllUsers is present and 0, and
        // a missing SMTPAuth item then means no.
        std::uint8_t all = 1;
        ReadTrustedByte(*g, "$SYS", "SMTPAuthAllUsers", all);
        if (all != 0) {
            result = true;
        } else {
            std::uint8_t v = 0;
            ReadTrustedByte(*g, name, "SMTPAuth", v);
            result = v != 0;
        }
    }
    CloseDomainINI(D, hini);
    return result;
}

bool LogPOPsessions(std::string_view name, const Domain& D) {
    WINI::INIHandle hini = OpenDomainINI(D);
    bool result = false;
    if (hini.Valid()) {
        auto g = hini.Use();
        std::uint8_t v = 0;
        ReadTrustedByte(*g, name, "logPOP", v);
        result = v != 0;
    }
    CloseDomainINI(D, hini);
    return result;
}

std::string MailDirectoryFor(const Domain& D) { return D ? D->DomainMailRoot : MailRootLocked(); }

std::string ShortMailDirectoryFor(const Domain& D) { return D ? D->name + "/" : std::string(); }

// Null means that IPaddr is not one of ours or that no domain on it has this user. In
// single-domain mode the state is non-null even for an unknown user, and NextDomain gives the
// answer.
DomainSearchState StartDomainSearch(std::string_view user, std::string_view domainstring,
                                    IPAddress IPaddr) {
    State& s = S();
    auto make = [&](std::vector<Domain> candidates) {
        // A unique_ptr with the default deleter does not convert to one with SearchStateDeleter,
        // so ownership is handed over through release.
        DomainSearchState st(std::make_unique<SSrecord>().release());
        st->pos = std::move(candidates);
        st->username = Cut(std::string(user), NameCapacity);
        st->domainname = Cut(std::string(domainstring), NameCapacity);
        return st;
    };
    if (!s.MultidomainMode) return make({});
    std::vector<Domain> onAddress;
    {
        std::lock_guard lk(s.OurIPAddressesLock);
        auto it = std::find(s.OurIPAddresses.begin(), s.OurIPAddresses.end(), IPaddr);
        if (it == s.OurIPAddresses.end()) return nullptr;
        // Copied under the lock; the matching below opens profiles and runs without it.
        onAddress = s.AddressMap[std::size_t(it - s.OurIPAddresses.begin())];
    }
    std::vector<Domain> candidates = MatchingDomains(user, domainstring, onAddress);
    if (candidates.empty()) return nullptr;
    return make(std::move(candidates));
}

// Goes through the candidates until one yields a password for an active user. Go by the result and
// not by D, which is left at the last candidate tried on failure. With a null state, neither D nor
// password is touched.
bool NextDomain(DomainSearchState& state, Domain& D, std::string& password) {
    State& s = S();
    const bool singleMode = !s.MultidomainMode;
    // Single-domain candidates are worked out here, against the current list. The domain string is
    // left out at this point and tested in the loop below.
    if (singleMode && state) state->pos = MatchingDomains(state->username, "", MasterCopy());
    if (!state) return false;
    bool success = false;
    D = nullptr;
    while (state && !state->pos.empty() && !success) {
        D = state->pos.front();
        bool qualifies = D && (state->domainname.empty() || IsInDomain(D, state->domainname));
        if (qualifies) {
            WINI::INIHandle hini = OpenDomainINI(D);
            if (hini.Valid()) {
                auto g = hini.Use();
                success = GetPassword(*g, state->username, password);
                // An inactive user fails even though the password has already been read; the wipe
                // at the end then clears it.
                if (success) success = UserActive(*g, state->username);
            }
            CloseDomainINI(D, hini);
        }
        // With SingleMatch the search ends after one candidate, successful or not. Otherwise the
        // candidate is removed, so that another call goes on with the next one, for instance after
        // a wrong password.
        if (s.SingleMatch)
            state.reset();
        else
            state->pos.erase(state->pos.begin());
    }
    // In single-domain mode a search gives one answer; a second call finds a null state and
    // returns false.
    if (singleMode) state.reset();
    if (!success) {
        platform::SecureWipe(password.data(), password.size());
        password.clear();
    }
    return success;
}

void EndDomainSearch(DomainSearchState& state) { state.reset(); }

bool MultidomainMode() { return S().MultidomainMode; }
bool RelayEverything() { return S().RelayEverything; }
bool SingleMatch() { return S().SingleMatch; }

std::string MailRoot() { return MailRootLocked(); }

}  // namespace Domains
