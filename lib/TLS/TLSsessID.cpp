// Session-ID cache: server session IDs, resumable sessions of both roles and
// the protected cache file.
#include "TLSsessID.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "AES.h"
#include "AtomicFile.h"
#include "HMACG.h"
#include "Moves.h"
#include "PassEncrypt.h"
#include "Paths.h"
#include "TLSBase.h"
#include "Wipe.h"

namespace TLSsessID {

using TLSCipherSuites::CipherSuite;

namespace {

// Upper half of the ID-length field: "KU" marks a record with its context,
// its creation time and an enciphered master secret; "KT" the previous form
// without the time; "KS" (enciphered) and zeros (clear) the earlier form
// without a context.
constexpr std::uint32_t kTimedMark = 0x4B550000u;
constexpr std::uint32_t kContextMark = 0x4B540000u;
constexpr std::uint32_t kProtectedMark = 0x4B530000u;
constexpr std::uint32_t kMarkMask = 0xFFFF0000u;
// Bit of the suite byte set when the session used the extended master
// secret (RFC 7627); suites fit in the low bits.
constexpr std::uint8_t kExtendedMasterBit = 0x80;
constexpr std::size_t kHeader = 42;  // address, ID length, ID, suite
constexpr std::size_t kContextAt = kHeader + MasterLength;
constexpr std::size_t kCreatedAt = kContextAt + 32;
static_assert(kCreatedAt + 8 == RecordSize && kCreatedAt == ContextRecordSize);

using EntryList = std::list<Entry>;

// The list in insertion order (head = newest) with an index by address and
// ID, so that a cache of tens of thousands of entries costs no scan per
// handshake.
struct CacheState {
    std::mutex access;  // the list and its index
    EntryList list;
    std::unordered_map<std::string, EntryList::iterator> index;
    std::string ININame;
    StartOptions options;
    TransLog::LogRef logID;
    bool started = false;
};

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::size_t Capacity(const StartOptions& o) { return std::min(o.maxEntries, MaxEntriesLimit); }

std::string Key(std::uint32_t hostaddr, std::span<const std::uint8_t> id) {
    std::string k(4 + id.size(), '\0');
    for (int i = 0; i < 4; ++i) k[static_cast<std::size_t>(i)] = static_cast<char>(hostaddr >> (8 * i));
    std::copy(id.begin(), id.end(), k.begin() + 4);
    return k;
}

std::string KeyOf(const Entry& e) {
    return Key(e.hostaddr, std::span<const std::uint8_t>(e.sessID.data(), e.IDlength));
}

CacheState& S() {
    static CacheState s;
    return s;
}

void Log(std::string_view text) { TransLog::LogTransaction(S().logID, text); }

bool IDChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// An entry past its lifetime, or made in the future (the clock was set back):
// not to be resumed.
bool Expired(const Entry& e, std::int64_t now, std::int64_t lifetime) {
    return e.created > now + 300 || now - e.created >= lifetime;
}

// context null: any context (deletion by ID). The list's end when none.
EntryList::iterator FindID(CacheState& s, std::uint32_t hostaddr, const Context* context,
                           std::span<const std::uint8_t> id) {
    const auto at = s.index.find(Key(hostaddr, id));
    if (at == s.index.end()) return s.list.end();
    if (context != nullptr && at->second->context != *context) return s.list.end();
    return at->second;
}

void Erase(CacheState& s, EntryList::iterator it) {
    s.index.erase(KeyOf(*it));
    s.list.erase(it);
}

// Puts e at the tail (loading) or the head (a new session), replacing an
// entry of the same address and ID and evicting from the tail beyond the
// capacity.
void Insert(CacheState& s, const Entry& e, bool atHead) {
    const std::size_t cap = Capacity(s.options);
    if (cap == 0) return;
    const std::string key = KeyOf(e);
    if (const auto at = s.index.find(key); at != s.index.end()) {
        s.list.erase(at->second);
        s.index.erase(at);
    }
    if (!atHead && s.list.size() >= cap) return;
    while (s.list.size() >= cap) Erase(s, std::prev(s.list.end()));
    const auto it = atHead ? s.list.insert(s.list.begin(), e) : s.list.insert(s.list.end(), e);
    s.index.emplace(key, it);
}

void PutLE32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t GetLE32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The keys of the protected form, derived from the installation key so that
// the key file serves every stored secret without reusing one key for two
// purposes.
struct RecordKeys {
    std::array<std::uint8_t, 32> cipher{};
    std::array<std::uint8_t, 32> iv{};
    ~RecordKeys() {
        platform::SecureWipe(cipher.data(), cipher.size());
        platform::SecureWipe(iv.data(), iv.size());
    }
};

void DeriveKeys(std::span<const std::uint8_t> installKey, RecordKeys& k) {
    static constexpr std::string_view kCipherLabel = "Kelvor TLS session cache: cipher key";
    static constexpr std::string_view kIVLabel = "Kelvor TLS session cache: IV key";
    HMACG::ComputeHMac(HMACtype::HMACType::hmacsha256, installKey,
                       std::span(reinterpret_cast<const std::uint8_t*>(kCipherLabel.data()), kCipherLabel.size()),
                       k.cipher);
    HMACG::ComputeHMac(HMACtype::HMACType::hmacsha256, installKey,
                       std::span(reinterpret_cast<const std::uint8_t*>(kIVLabel.data()), kIVLabel.size()), k.iv);
}

// AES-256-CBC over the 48 master bytes, the IV bound to the rest of the
// record (address, ID, suite, context), so equal secrets in different
// records differ.
bool CipherMaster(const RecordKeys& k, bool decrypt, std::span<const std::uint8_t> header,
                  std::span<const std::uint8_t> context, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    std::uint8_t iv[32];
    std::array<std::uint8_t, kHeader + 32> bound{};
    std::copy(header.begin(), header.end(), bound.begin());
    std::copy(context.begin(), context.end(), bound.begin() + kHeader);
    HMACG::ComputeHMac(HMACtype::HMACType::hmacsha256, k.iv, bound, iv);
    AES::AEScontext ctx = AES::AES_CBCopen(decrypt, false, 256, k.cipher, std::span<const std::uint8_t>(iv, 16));
    std::size_t pos = 0;
    bool ok = ctx && AES::AESprocess(ctx, in, out, pos);
    ok = AES::AESfinal(ctx, out, pos) && ok && pos == MasterLength;
    platform::SecureWipe(iv, sizeof iv);
    return ok;
}

// The header the master secret is bound to: the record's own, with the mark
// of the form that has a context but no time. A timed record is the previous
// form plus its time, so the two convert into each other by the mark alone.
std::array<std::uint8_t, kHeader> BoundHeader(const std::uint8_t* r) {
    std::array<std::uint8_t, kHeader> h{};
    std::copy(r, r + kHeader, h.begin());
    const std::uint32_t len = GetLE32(r + 4);
    if ((len & kMarkMask) == kTimedMark) PutLE32(h.data() + 4, (len & ~kMarkMask) | kContextMark);
    return h;
}

bool LoadInstallationKey(PassEncrypt::State& state) {
    const PassEncrypt::KeyStatus st =
        PassEncrypt::LoadKey(state, S().options.keyDirectory, PassEncrypt::KeyFileMode::createIfAbsent);
    if (st == PassEncrypt::KeyStatus::ok || st == PassEncrypt::KeyStatus::created) return true;
    Log(std::string("session cache: installation key unavailable (") +
        std::string(PassEncrypt::KeyStatusText(st)) + ")");
    return false;
}

std::string CachePath(std::string_view name) { return platform::ResolvePath(S().options.directory, name); }

void LoadFile() {
    CacheState& s = S();
    const std::string path = CachePath(CacheFileName);
    std::vector<std::uint8_t> bytes;
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) {
        if (errno != ENOENT) Log("session cache: cannot open " + path);
        return;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Log("session cache: " + path + " is not a regular file");
        return;
    }
    // Only the first records, as many as the cache holds, can ever be used.
    bytes.resize(Capacity(s.options) * RecordSize);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.Get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Log("session cache: cannot read " + path + ": " + std::strerror(errno));
            platform::SecureWipe(std::span<std::uint8_t>(bytes));
            return;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    PassEncrypt::State keyState;
    const bool haveKey = LoadInstallationKey(keyState);
    std::size_t rejected = 0;
    const std::int64_t now = Now();
    std::vector<Entry> entries =
        DecodeCacheFile(bytes, haveKey ? PassEncrypt::InstallationKey(keyState) : std::span<const std::uint8_t>(),
                        rejected, Capacity(s.options), now);
    platform::SecureWipe(std::span<std::uint8_t>(bytes));
    if (rejected != 0) Log("session cache: " + std::to_string(rejected) + " faulty records skipped");
    std::size_t expired = 0;
    std::lock_guard lk(s.access);
    for (const Entry& e : entries) {
        if (Expired(e, now, s.options.lifetime)) {
            ++expired;
            continue;
        }
        Insert(s, e, false);
    }
    if (expired != 0) Log("session cache: " + std::to_string(expired) + " expired sessions dropped");
}

void SaveFile() {
    CacheState& s = S();
    std::vector<Entry> copy;
    {
        const std::int64_t now = Now();
        std::lock_guard lk(s.access);
        copy.reserve(s.list.size());
        for (const Entry& e : s.list)
            if (!Expired(e, now, s.options.lifetime)) copy.push_back(e);
    }
    PassEncrypt::State keyState;
    if (!LoadInstallationKey(keyState)) {
        Log("session cache not saved: master secrets are never stored in clear");
        return;
    }
    std::vector<std::uint8_t> data = EncodeCacheFile(copy, PassEncrypt::InstallationKey(keyState));
    const std::string bin = CachePath(CacheFileName);
    const std::string bak = CachePath(BackupFileName);
    std::string err;
    ::unlink(bak.c_str());
    if (::access(bin.c_str(), F_OK) == 0) {
        if (!platform::MoveNoReplace(bin, bak, &err)) {
            Log("session cache: cannot keep " + bin + " as " + bak + ": " + err);
            platform::SecureWipe(std::span<std::uint8_t>(data));
            return;
        }
        // Files of earlier versions may have been readable by others.
        ::chmod(bak.c_str(), 0600);
    }
    platform::AtomicWriteOptions o;
    o.createNew = true;
    o.mode = 0600;
    if (!platform::WriteFileAtomic(bin, data, o, err)) Log("session cache: cannot write " + bin + ": " + err);
    platform::SecureWipe(std::span<std::uint8_t>(data));
}

}  // namespace

Entry::~Entry() { platform::SecureWipe(master.data(), master.size()); }

std::vector<Entry> DecodeCacheFile(std::span<const std::uint8_t> file, std::span<const std::uint8_t> installKey,
                                   std::size_t& rejected, std::size_t maxEntries, std::int64_t now) {
    rejected = 0;
    std::vector<Entry> out;
    RecordKeys keys;
    const bool haveKey = installKey.size() == PassEncrypt::InstallationKeyLength;
    if (haveKey) DeriveKeys(installKey, keys);
    std::size_t off = 0;
    maxEntries = std::min(maxEntries, MaxEntriesLimit);
    while (off + 8 <= file.size() && out.size() < maxEntries) {
        const std::uint8_t* r = file.data() + off;
        const std::uint32_t lenField = GetLE32(r + 4);
        const std::uint32_t mark = lenField & kMarkMask;
        if (mark == 0 || mark == kProtectedMark) {
            // The earlier form: no context, so no connection may resume it.
            if (off + LegacyRecordSize > file.size()) break;
            ++rejected;
            off += LegacyRecordSize;
            continue;
        }
        if (mark != kContextMark && mark != kTimedMark) {
            ++rejected;  // the stride of an unknown form is unknown too
            break;
        }
        const bool timed = mark == kTimedMark;
        const std::size_t size = timed ? RecordSize : ContextRecordSize;
        if (off + size > file.size()) break;
        off += size;
        Entry e;
        if (timed) {
            std::uint64_t t = 0;
            for (int i = 7; i >= 0; --i) t = t << 8 | r[kCreatedAt + static_cast<std::size_t>(i)];
            e.created = static_cast<std::int64_t>(t);
        } else {
            e.created = now;
        }
        e.hostaddr = GetLE32(r);
        e.IDlength = lenField & ~kMarkMask;
        std::copy(r + 8, r + 8 + IDSize, e.sessID.begin());
        const std::uint8_t suiteByte = r[8 + IDSize] & static_cast<std::uint8_t>(~kExtendedMasterBit);
        e.extendedMaster = (r[8 + IDSize] & kExtendedMasterBit) != 0;
        e.suite = static_cast<CipherSuite>(suiteByte);
        std::copy(r + kContextAt, r + kContextAt + e.context.size(), e.context.begin());
        const std::span<const std::uint8_t> master(r + kHeader, MasterLength);
        const bool ok = haveKey && e.IDlength >= 1 && e.IDlength <= MaxIDLength &&
                        suiteByte < TLSCipherSuites::SuiteCount && TLSCipherSuites::SuiteEnabled(e.suite) &&
                        std::all_of(e.sessID.begin() + e.IDlength, e.sessID.end(), [](std::uint8_t b) { return b == 0; }) &&
                        CipherMaster(keys, true, BoundHeader(r), e.context, master, e.master);
        if (ok) {
            out.push_back(e);
        } else {
            ++rejected;
        }
    }
    return out;
}

std::vector<std::uint8_t> EncodeCacheFile(std::span<const Entry> entries, std::span<const std::uint8_t> installKey) {
    std::vector<std::uint8_t> out;
    if (installKey.size() != PassEncrypt::InstallationKeyLength) return out;
    RecordKeys keys;
    DeriveKeys(installKey, keys);
    out.resize(entries.size() * RecordSize);
    std::size_t off = 0;
    for (const Entry& e : entries) {
        std::uint8_t* r = out.data() + off;
        PutLE32(r, e.hostaddr);
        PutLE32(r + 4, e.IDlength | kTimedMark);
        for (int i = 0; i < 8; ++i)
            r[kCreatedAt + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(e.created) >> (8 * i));
        std::copy(e.sessID.begin(), e.sessID.end(), r + 8);
        r[8 + IDSize] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(e.suite) |
                                                  (e.extendedMaster ? kExtendedMasterBit : 0));
        std::copy(e.context.begin(), e.context.end(), r + kContextAt);
        if (!CipherMaster(keys, false, BoundHeader(r), e.context, e.master,
                          std::span<std::uint8_t>(r + kHeader, MasterLength)))
            continue;  // never happens for a valid key; the record is left out
        off += RecordSize;
    }
    out.resize(off);
    return out;
}

void Start(const StartOptions& options, TransLog::LogRef logID) {
    CacheState& s = S();
    {
        std::lock_guard lk(s.access);
        s.list.clear();
        s.index.clear();
        s.options = options;
        s.logID = logID;
        s.started = true;
    }
    if (options.persistent) LoadFile();
}

void Finish() {
    CacheState& s = S();
    if (!s.started) return;
    if (s.options.persistent) SaveFile();
    std::lock_guard lk(s.access);
    s.list.clear();
    s.index.clear();
    s.started = false;
    s.logID = nullptr;
}

void SetINIname(std::string_view name) {
    CacheState& s = S();
    std::lock_guard lk(s.access);
    s.ININame = std::string(name);
}

void GenerateSessionID(sessIDtype& sessID, std::uint32_t& IDlength,
                       const std::function<void(std::span<std::uint8_t>)>& source) {
    CacheState& s = S();
    for (;;) {
        sessID.fill(0);
        const std::span<std::uint8_t> fresh(sessID.data(), ServerIDLength);
        if (source)
            source(fresh);
        else
            TLSBase::GenerateRandom(fresh);
        std::lock_guard lk(s.access);
        if (FindID(s, 0, nullptr, fresh) == s.list.end()) break;
    }
    IDlength = ServerIDLength;
}

std::uint32_t LastSavedID(std::uint32_t hostaddr, const Context& context, sessIDtype& sessID) {
    CacheState& s = S();
    const std::int64_t now = Now();
    std::lock_guard lk(s.access);
    for (const Entry& e : s.list) {
        if (e.hostaddr == hostaddr && e.context == context && !Expired(e, now, s.options.lifetime)) {
            sessID = e.sessID;
            return e.IDlength;
        }
    }
    sessID.fill(0);
    return 0;
}

bool RestoreSession(std::uint32_t hostaddr, const Context& context, std::span<const std::uint8_t> sessID,
                    CipherSuite& ciphersuite, std::span<std::uint8_t, MasterLength> mastersecret, bool& extendedMaster) {
    if (TLSCipherSuites::DisableRestoreSession()) return false;
    if (sessID.empty() || sessID.size() > MaxIDLength) return false;
    if (hostaddr == 0 && sessID.size() != ServerIDLength) return false;
    CacheState& s = S();
    const std::int64_t now = Now();
    std::lock_guard lk(s.access);
    auto it = FindID(s, hostaddr, &context, sessID);
    if (it == s.list.end()) return false;
    if (Expired(*it, now, s.options.lifetime)) {
        Erase(s, it);
        return false;
    }
    // One step towards the head.
    if (it != s.list.begin()) s.list.splice(std::prev(it), s.list, it);
    ciphersuite = it->suite;
    extendedMaster = it->extendedMaster;
    std::copy(it->master.begin(), it->master.end(), mastersecret.begin());
    return true;
}

void SaveSessionParams(std::uint32_t hostaddr, const Context& context, std::span<const std::uint8_t> sessID,
                       CipherSuite ciphersuite, std::span<const std::uint8_t, MasterLength> mastersecret,
                       bool extendedMaster) {
    if (sessID.empty() || sessID.size() > MaxIDLength) return;
    Entry e;
    e.hostaddr = hostaddr;
    e.IDlength = static_cast<std::uint32_t>(sessID.size());
    std::copy(sessID.begin(), sessID.end(), e.sessID.begin());
    e.suite = ciphersuite;
    e.extendedMaster = extendedMaster;
    e.context = context;
    e.created = Now();
    std::copy(mastersecret.begin(), mastersecret.end(), e.master.begin());
    CacheState& s = S();
    std::lock_guard lk(s.access);
    // An ID is one session: a new one under the same ID replaces it whatever
    // its context was.
    Insert(s, e, true);
}

void DeleteSessID(std::uint32_t addr, std::span<const std::uint8_t> ID) {
    CacheState& s = S();
    std::lock_guard lk(s.access);
    const auto it = FindID(s, addr, nullptr, ID);
    if (it != s.list.end()) Erase(s, it);
}

void AppendSessID(std::span<const std::uint8_t> ID, std::string& message) {
    const auto shown = ID;
    // IDs of other servers are arbitrary bytes: those go to the log in hex,
    // so nothing from the peer can put control characters on a console.
    if (std::all_of(shown.begin(), shown.end(), [](std::uint8_t b) { return IDChar(static_cast<char>(b)); })) {
        message.append(shown.begin(), shown.end());
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::uint8_t b : shown) {
        message += kHex[b >> 4];
        message += kHex[b & 15];
    }
}

std::size_t Count() {
    CacheState& s = S();
    std::lock_guard lk(s.access);
    return s.list.size();
}

}  // namespace TLSsessID
