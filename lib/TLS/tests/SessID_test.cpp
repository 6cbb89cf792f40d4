// The session-ID cache: random server IDs, lookup by address, context and
// ID, eviction rules, and the protected cache file with its range checks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <cstring>
#include <functional>

#include "PassEncrypt.h"
#include "TLSTestUtil.h"
#include "TLSsessID.h"

namespace {

using TLSCipherSuites::CipherSuite;
using TLSsessID::Entry;
namespace fs = std::filesystem;

std::array<std::uint8_t, 48> Master(std::uint8_t seed) {
    std::array<std::uint8_t, 48> m{};
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(seed * 7 + i);
    return m;
}

std::vector<std::uint8_t> ID(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

TLSsessID::Context Ctx(std::uint8_t v) {
    TLSsessID::Context c{};
    c.fill(v);
    return c;
}
const TLSsessID::Context kCtx = Ctx(1);

// Restore with the test's usual context.
bool Restore(std::uint32_t addr, const std::vector<std::uint8_t>& id, CipherSuite& s, std::array<std::uint8_t, 48>& out,
             const TLSsessID::Context& ctx = kCtx) {
    bool ems = false;
    return TLSsessID::RestoreSession(addr, ctx, id, s, out, ems);
}
void Save(std::uint32_t addr, const std::vector<std::uint8_t>& id, CipherSuite s, const std::array<std::uint8_t, 48>& m,
          const TLSsessID::Context& ctx = kCtx, bool ems = false) {
    TLSsessID::SaveSessionParams(addr, ctx, id, s, m, ems);
}

class SessIDTest : public ::testing::Test {
protected:
    void SetUp() override { Start(); }
    void TearDown() override { TLSsessID::Finish(); }
    void Start(bool persistent = true, std::size_t maxEntries = TLSsessID::DefaultMaxEntries,
               std::int64_t lifetime = TLSsessID::DefaultLifetime) {
        TLSsessID::StartOptions o;
        o.directory = dir.path.string();
        o.keyDirectory = dir.path.string();
        o.persistent = persistent;
        o.maxEntries = maxEntries;
        o.lifetime = lifetime;
        TLSsessID::Start(o);
    }
    std::vector<std::uint8_t> FileBytes(const char* name) {
        std::ifstream f(dir.path / name, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    std::array<std::uint8_t, 32> InstallKey() {
        PassEncrypt::State st;
        const auto status = PassEncrypt::LoadKey(st, dir.path.string(), PassEncrypt::KeyFileMode::createIfAbsent);
        EXPECT_TRUE(status == PassEncrypt::KeyStatus::ok || status == PassEncrypt::KeyStatus::created);
        std::array<std::uint8_t, 32> k{};
        const auto key = PassEncrypt::InstallationKey(st);
        std::copy(key.begin(), key.end(), k.begin());
        return k;
    }
    tlstest::TempDir dir;
};

TEST_F(SessIDTest, ServerIDsAreRandomAndFullLength) {
    // A counter would tell everyone which IDs are live; these are 32 random
    // bytes, all different.
    std::vector<TLSsessID::sessIDtype> ids;
    for (int i = 0; i < 64; ++i) {
        TLSsessID::sessIDtype id;
        std::uint32_t len = 0;
        TLSsessID::GenerateSessionID(id, len);
        EXPECT_EQ(len, 32u);
        EXPECT_EQ(id[32], 0);
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    std::size_t zeros = 0;
    for (const auto& id : ids) zeros += static_cast<std::size_t>(std::count(id.begin(), id.begin() + 32, 0));
    EXPECT_LT(zeros, 64u * 32 / 16) << "IDs look far from random";
}

TEST_F(SessIDTest, LookupRules) {
    const auto m = Master(1);
    const auto serverID = ID("ServerSessionID0123456789abcdefg");  // 32 bytes
    Save(0, serverID, CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, m);
    Save(0x0100007F, ID("client-side-id"), CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA, m, kCtx, true);
    Save(0x0100007F, {}, CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, m);  // not kept
    EXPECT_EQ(TLSsessID::Count(), 2u);

    std::array<std::uint8_t, 48> out{};
    CipherSuite s = CipherSuite::TLS_NULL_WITH_NULL_NULL;
    EXPECT_TRUE(Restore(0, serverID, s, out));
    EXPECT_EQ(s, CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA);
    EXPECT_EQ(out, m);
    bool ems = false;
    EXPECT_TRUE(TLSsessID::RestoreSession(0x0100007F, kCtx, ID("client-side-id"), s, out, ems));
    EXPECT_EQ(s, CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA);
    EXPECT_TRUE(ems);

    struct Miss {
        const char* name;
        std::uint32_t addr;
        std::vector<std::uint8_t> id;
        TLSsessID::Context ctx;
    } misses[] = {
        {"empty ID", 0x0100007F, {}, kCtx},
        {"other address", 0x0200007F, ID("client-side-id"), kCtx},
        {"other context", 0x0100007F, ID("client-side-id"), Ctx(2)},
        {"shorter ID", 0x0100007F, ID("client-side-i"), kCtx},
        {"server ID of another length", 0, ID("ServerSessionID0123456789abcdef"), kCtx},
        {"server ID in another context", 0, serverID, Ctx(2)},
    };
    for (const auto& c : misses) EXPECT_FALSE(Restore(c.addr, c.id, s, out, c.ctx)) << c.name;

    TLSsessID::sessIDtype last;
    EXPECT_EQ(TLSsessID::LastSavedID(0x0100007F, kCtx, last), 14u);
    EXPECT_EQ(std::string(last.begin(), last.begin() + 14), "client-side-id");
    EXPECT_EQ(TLSsessID::LastSavedID(0x0100007F, Ctx(2), last), 0u);
    EXPECT_EQ(TLSsessID::LastSavedID(0x0300007F, kCtx, last), 0u);
    TLSsessID::DeleteSessID(0x0100007F, ID("client-side-id"));
    EXPECT_EQ(TLSsessID::Count(), 1u);

    std::string text;
    TLSsessID::AppendSessID(serverID, text);
    EXPECT_EQ(text, "ServerSessionID0123456789abcdefg");
    text.clear();
    TLSsessID::AppendSessID(std::vector<std::uint8_t>{0x1B, 'A', 0x0A}, text);
    EXPECT_EQ(text, "1B410A");  // bytes of other servers' IDs never reach a console raw
}

TEST_F(SessIDTest, EvictionAndPromotion) {
    TLSsessID::Finish();
    Start(false, 100);
    for (int i = 0; i < 100; ++i) Save(1, ID("id" + std::to_string(i)), CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, Master(1));
    EXPECT_EQ(TLSsessID::Count(), 100u);
    // Entries are kept newest first; id0 is at the tail. A hit moves it one
    // step towards the head, so id1 becomes the tail and is evicted next.
    std::array<std::uint8_t, 48> out{};
    CipherSuite s;
    ASSERT_TRUE(Restore(1, ID("id0"), s, out));
    Save(1, ID("id100"), CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, Master(2));
    EXPECT_EQ(TLSsessID::Count(), 100u);
    EXPECT_TRUE(Restore(1, ID("id0"), s, out));
    EXPECT_FALSE(Restore(1, ID("id1"), s, out));
    // Saving an existing ID replaces its values without a new entry.
    Save(1, ID("id5"), CipherSuite::TLS_DHE_RSA_WITH_AES_128_CBC_SHA, Master(3));
    EXPECT_EQ(TLSsessID::Count(), 100u);
    ASSERT_TRUE(Restore(1, ID("id5"), s, out));
    EXPECT_EQ(s, CipherSuite::TLS_DHE_RSA_WITH_AES_128_CBC_SHA);
    EXPECT_EQ(out, Master(3));
}

TEST_F(SessIDTest, CacheFileIsPrivateProtectedAndReloaded) {
    Save(0x0100007F, ID("abc"), CipherSuite::TLS_RSA_WITH_AES_256_CBC_SHA, Master(9), Ctx(7), true);
    TLSsessID::Finish();
    const auto bin = dir.path / "sessions.bin";
    ASSERT_TRUE(fs::exists(bin));
    struct stat st {};
    ASSERT_EQ(::stat(bin.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto bytes = FileBytes("sessions.bin");
    ASSERT_EQ(bytes.size(), TLSsessID::RecordSize);
    const auto m = Master(9);
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), m.begin(), m.begin() + 16), bytes.end())
        << "master secret stored in clear";
    Start();
    std::array<std::uint8_t, 48> out{};
    CipherSuite s;
    bool ems = false;
    ASSERT_TRUE(TLSsessID::RestoreSession(0x0100007F, Ctx(7), ID("abc"), s, out, ems));
    EXPECT_EQ(out, m);
    EXPECT_TRUE(ems);
    // The next save keeps the previous file as sessions.bak, also private.
    TLSsessID::Finish();
    ASSERT_TRUE(fs::exists(dir.path / "sessions.bak"));
    ASSERT_EQ(::stat((dir.path / "sessions.bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Start();
}

TEST_F(SessIDTest, DecodingChecksEveryRecord) {
    const auto key = InstallKey();
    Entry good;
    good.hostaddr = 0x0100007F;
    good.IDlength = 3;
    good.sessID[0] = 'a';
    good.sessID[1] = 'b';
    good.sessID[2] = 'c';
    good.suite = CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA;
    good.master = Master(4);
    good.context = Ctx(5);
    good.extendedMaster = true;
    good.created = 1700000000;
    const auto protectedForm = TLSsessID::EncodeCacheFile(std::span<const Entry>(&good, 1), key);
    ASSERT_EQ(protectedForm.size(), TLSsessID::RecordSize);

    // Records of earlier versions (in clear, or enciphered) carry no
    // context: nothing tells which connection they were made for.
    std::vector<std::uint8_t> legacy(90, 0);
    legacy[0] = 0x7F;
    legacy[3] = 0x01;
    legacy[4] = 3;
    legacy[8] = 'x';
    legacy[9] = 'y';
    legacy[10] = 'z';
    legacy[41] = static_cast<std::uint8_t>(CipherSuite::TLS_RSA_WITH_AES_256_CBC_SHA);
    for (int i = 0; i < 48; ++i) legacy[42 + i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> legacyProtected = legacy;
    legacyProtected[6] = 0x53;
    legacyProtected[7] = 0x4B;

    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    } cases[] = {
        {"ID length 0", [](auto& r) { r[4] = 0; }},
        {"ID length 33", [](auto& r) { r[4] = 33; }},
        {"unsupported suite", [](auto& r) { r[41] = 3; }},
        {"suite outside the table", [](auto& r) { r[41] = 100; }},
        {"bytes after the ID", [](auto& r) { r[8 + 20] = 'q'; }},
        {"unknown record form", [](auto& r) { r[7] = 0x12; }},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> rec = protectedForm;
        c.damage(rec);
        std::size_t rejected = 0;
        EXPECT_TRUE(TLSsessID::DecodeCacheFile(rec, key, rejected).empty()) << c.name;
        EXPECT_EQ(rejected, 1u) << c.name;
    }
    // Old records are passed over, the new one after them is read, and a
    // truncated record at the end is ignored.
    std::vector<std::uint8_t> file = legacy;
    file.insert(file.end(), legacyProtected.begin(), legacyProtected.end());
    file.insert(file.end(), protectedForm.begin(), protectedForm.end());
    file.insert(file.end(), protectedForm.begin(), protectedForm.begin() + 50);
    std::size_t rejected = 0;
    const auto entries = TLSsessID::DecodeCacheFile(file, key, rejected);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(rejected, 2u);
    EXPECT_EQ(entries[0].master, Master(4));
    EXPECT_EQ(entries[0].context, Ctx(5));
    EXPECT_TRUE(entries[0].extendedMaster);
    EXPECT_EQ(entries[0].created, 1700000000);
    // The previous form (a context, no time: "KT", 122 bytes) is read and
    // takes the time of loading; the next save writes it in the new form.
    std::vector<std::uint8_t> previous(protectedForm.begin(), protectedForm.begin() + 122);
    previous[6] = 0x54;
    const auto converted = TLSsessID::DecodeCacheFile(previous, key, rejected, 100, 1234);
    ASSERT_EQ(converted.size(), 1u);
    EXPECT_EQ(rejected, 0u);
    EXPECT_EQ(converted[0].master, Master(4));
    EXPECT_EQ(converted[0].created, 1234);
    EXPECT_EQ(TLSsessID::EncodeCacheFile(converted, key).size(), TLSsessID::RecordSize);
    // Without the key nothing can be read.
    EXPECT_TRUE(TLSsessID::DecodeCacheFile(file, {}, rejected).empty());
    // With a wrong key the master comes out wrong, never the real one.
    auto other = key;
    other[0] ^= 1;
    const auto wrong = TLSsessID::DecodeCacheFile(protectedForm, other, rejected);
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_NE(wrong[0].master, Master(4));
    // The context is bound to the enciphered secret: changing it changes
    // the secret that comes out.
    auto moved = protectedForm;
    moved[100] ^= 1;
    const auto rebound = TLSsessID::DecodeCacheFile(moved, key, rejected);
    ASSERT_EQ(rebound.size(), 1u);
    EXPECT_NE(rebound[0].master, Master(4));
}

TEST_F(SessIDTest, GeneratedIDsAvoidCachedOnes) {
    // A source that repeats itself: the second draw equals the first, which
    // is cached by then, so the generator must draw a third time.
    int draws = 0;
    auto repeating = [&draws](std::span<std::uint8_t> out) {
        const std::uint8_t v = draws++ < 2 ? 0x11 : 0x22;
        std::fill(out.begin(), out.end(), v);
    };
    TLSsessID::sessIDtype id;
    std::uint32_t len;
    TLSsessID::GenerateSessionID(id, len, repeating);
    Save(0, std::vector<std::uint8_t>(id.begin(), id.begin() + len), CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA,
         Master(1));
    TLSsessID::sessIDtype next;
    TLSsessID::GenerateSessionID(next, len, repeating);
    EXPECT_NE(id, next);
    EXPECT_EQ(next[0], 0x22);
    EXPECT_EQ(draws, 3);
}

// The default cache holds a busy server's sessions; the size and the lifetime are settings.
TEST_F(SessIDTest, SizeAndLifetimeAreSettings) {
    for (int i = 0; i <= 20000; ++i)
        Save(2, ID("s" + std::to_string(i)), CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, Master(1));
    EXPECT_EQ(TLSsessID::Count(), 20000u);
    std::array<std::uint8_t, 48> out{};
    CipherSuite s;
    EXPECT_FALSE(Restore(2, ID("s0"), s, out)) << "the oldest goes first";
    EXPECT_TRUE(Restore(2, ID("s1"), s, out));
    EXPECT_TRUE(Restore(2, ID("s20000"), s, out));

    TLSsessID::Finish();
    Start(false, 3, 0);  // a lifetime of 0: nothing may be resumed
    Save(0x0100007F, ID("zero"), CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, Master(1));
    EXPECT_FALSE(Restore(0x0100007F, ID("zero"), s, out));
    TLSsessID::sessIDtype last;
    EXPECT_EQ(TLSsessID::LastSavedID(0x0100007F, kCtx, last), 0u) << "an expired session is not offered";
}

// Sessions carried across a restart by the file keep their age: one older than its lifetime
// is not loaded, one within it is.
TEST_F(SessIDTest, ExpiredSessionsAreNotLoaded) {
    TLSsessID::Finish();
    const auto key = InstallKey();
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<Entry> entries(3);
    const struct { const char* id; std::int64_t age; } made[] = {{"old", 86400 + 10}, {"young", 3600}, {"future", -3600}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].hostaddr = 0x0100007F;
        entries[i].IDlength = static_cast<std::uint32_t>(std::strlen(made[i].id));
        std::copy(made[i].id, made[i].id + entries[i].IDlength, entries[i].sessID.begin());
        entries[i].suite = CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA;
        entries[i].master = Master(static_cast<std::uint8_t>(i));
        entries[i].context = kCtx;
        entries[i].created = now - made[i].age;
    }
    const auto file = TLSsessID::EncodeCacheFile(entries, key);
    std::ofstream(dir.path / "sessions.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    ::chmod((dir.path / "sessions.bin").c_str(), 0600);
    Start();
    std::array<std::uint8_t, 48> out{};
    CipherSuite s;
    EXPECT_FALSE(Restore(0x0100007F, ID("old"), s, out));
    EXPECT_TRUE(Restore(0x0100007F, ID("young"), s, out));
    EXPECT_FALSE(Restore(0x0100007F, ID("future"), s, out)) << "made in the future: the clock was set back";
    EXPECT_EQ(TLSsessID::Count(), 1u);
}

}  // namespace
