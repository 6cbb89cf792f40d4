// The session-ID cache: the server ID counter, lookup and eviction rules,
// and the protected cache file with its range checks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Profile.h"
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

class SessIDTest : public ::testing::Test {
protected:
    void SetUp() override { Start(); }
    void TearDown() override { TLSsessID::Finish(); }
    void Start(bool persistent = true) {
        TLSsessID::StartOptions o;
        o.directory = dir.path.string();
        o.keyDirectory = dir.path.string();
        o.persistent = persistent;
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

TEST_F(SessIDTest, CounterRunsThroughDigitsAndBothAlphabets) {
    TLSsessID::sessIDtype id;
    std::uint32_t len = 0;
    std::vector<std::string> ids;
    for (int i = 0; i < 64; ++i) {
        TLSsessID::GenerateSessionID(id, len);
        EXPECT_EQ(len, 12u);
        EXPECT_EQ(id[11], 0);
        ids.emplace_back(reinterpret_cast<const char*>(id.data()), 11);
    }
    EXPECT_EQ(ids[0], "00000000000");
    EXPECT_EQ(ids[9], "00000000009");
    EXPECT_EQ(ids[10], "0000000000A");  // after ten IDs the next ends in A
    EXPECT_EQ(ids[36], "0000000000a");
    EXPECT_EQ(ids[61], "0000000000z");
    EXPECT_EQ(ids[62], "00000000010");  // z wraps and carries
}

TEST_F(SessIDTest, CounterLivesInTheProfile) {
    const std::string profile = (dir.path / "Kelvor.INI").string();
    {
        Profile::Handle h = Profile::CreateINIFile(profile, true);
        ASSERT_TRUE(Profile::INIValid(h));
        std::string next = "000000000zz";
        next.resize(33, '\0');
        ASSERT_TRUE(Profile::INIPutBinary(h, "$SYS", "NextID", next.data(), next.size()));
    }
    TLSsessID::SetINIname(profile);
    TLSsessID::sessIDtype id;
    std::uint32_t len;
    TLSsessID::GenerateSessionID(id, len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data()), 11), "000000000zz");
    EXPECT_EQ(TLSsessID::NextID(), "00000000100");
    TLSsessID::Finish();
    Profile::Handle h = Profile::OpenINIFile(profile);
    std::vector<std::uint8_t> stored;
    ASSERT_TRUE(Profile::INIGetBinary(h, "$SYS", "NextID", stored));
    ASSERT_EQ(stored.size(), 33u);
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + 11), "00000000100");
    // A damaged counter restarts instead of producing odd IDs.
    std::string bad = "00000\n00000";
    bad.resize(33, '\0');
    ASSERT_TRUE(Profile::INIPutBinary(h, "$SYS", "NextID", bad.data(), bad.size()));
    Profile::CloseINIFile(h);
    Start();
    TLSsessID::SetINIname(profile);
    EXPECT_EQ(TLSsessID::NextID(), "00000000000");
}

TEST_F(SessIDTest, LookupRules) {
    const auto m = Master(1);
    const auto serverID = ID(std::string("00000000007\0", 12));
    TLSsessID::SaveSessionParams(0, serverID, CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, m);
    TLSsessID::SaveSessionParams(0x0100007F, ID("client-side-id"), CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA, m);
    TLSsessID::SaveSessionParams(0x0100007F, {}, CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, m);  // not kept
    EXPECT_EQ(TLSsessID::Count(), 2u);

    std::array<std::uint8_t, 48> out{};
    CipherSuite s = CipherSuite::TLS_NULL_WITH_NULL_NULL;
    EXPECT_TRUE(TLSsessID::RestoreSession(0, serverID, s, out));
    EXPECT_EQ(s, CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA);
    EXPECT_EQ(out, m);
    EXPECT_TRUE(TLSsessID::RestoreSession(0x0100007F, ID("client-side-id"), s, out));
    EXPECT_EQ(s, CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA);

    struct Miss {
        const char* name;
        std::uint32_t addr;
        std::vector<std::uint8_t> id;
    } misses[] = {
        {"empty ID", 0x0100007F, {}},
        {"other address", 0x0200007F, ID("client-side-id")},
        {"shorter ID", 0x0100007F, ID("client-side-i")},
        {"server ID without its zero byte", 0, ID("00000000007x")},
        {"server ID of another length", 0, ID("00000000007")},
    };
    for (const auto& c : misses) EXPECT_FALSE(TLSsessID::RestoreSession(c.addr, c.id, s, out)) << c.name;

    TLSsessID::sessIDtype last;
    EXPECT_EQ(TLSsessID::LastSavedID(0x0100007F, last), 14u);
    EXPECT_EQ(std::string(last.begin(), last.begin() + 14), "client-side-id");
    EXPECT_EQ(TLSsessID::LastSavedID(0x0300007F, last), 0u);
    TLSsessID::DeleteSessID(0x0100007F, ID("client-side-id"));
    EXPECT_EQ(TLSsessID::Count(), 1u);

    std::string text;
    TLSsessID::AppendSessID(serverID, text);
    EXPECT_EQ(text, "00000000007");
    text.clear();
    TLSsessID::AppendSessID(std::vector<std::uint8_t>{0x1B, 'A', 0x0A}, text);
    EXPECT_EQ(text, "1B410A");  // bytes of other servers' IDs never reach a console raw
}

TEST_F(SessIDTest, EvictionAndPromotion) {
    for (int i = 0; i < 100; ++i)
        TLSsessID::SaveSessionParams(1, ID("id" + std::to_string(i)), CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, Master(1));
    EXPECT_EQ(TLSsessID::Count(), 100u);
    // Entries are kept newest first; id0 is at the tail. A hit moves it one
    // step towards the head, so id1 becomes the tail and is evicted next.
    std::array<std::uint8_t, 48> out{};
    CipherSuite s;
    ASSERT_TRUE(TLSsessID::RestoreSession(1, ID("id0"), s, out));
    TLSsessID::SaveSessionParams(1, ID("id100"), CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, Master(2));
    EXPECT_EQ(TLSsessID::Count(), 100u);
    EXPECT_TRUE(TLSsessID::RestoreSession(1, ID("id0"), s, out));
    EXPECT_FALSE(TLSsessID::RestoreSession(1, ID("id1"), s, out));
    // Saving an existing ID replaces its values without a new entry.
    TLSsessID::SaveSessionParams(1, ID("id5"), CipherSuite::TLS_DHE_RSA_WITH_AES_128_CBC_SHA, Master(3));
    EXPECT_EQ(TLSsessID::Count(), 100u);
    ASSERT_TRUE(TLSsessID::RestoreSession(1, ID("id5"), s, out));
    EXPECT_EQ(s, CipherSuite::TLS_DHE_RSA_WITH_AES_128_CBC_SHA);
    EXPECT_EQ(out, Master(3));
}

TEST_F(SessIDTest, CacheFileIsPrivateProtectedAndReloaded) {
    TLSsessID::SaveSessionParams(0x0100007F, ID("abc"), CipherSuite::TLS_RSA_WITH_AES_256_CBC_SHA, Master(9));
    TLSsessID::Finish();
    const auto bin = dir.path / "sessions.bin";
    ASSERT_TRUE(fs::exists(bin));
    struct stat st {};
    ASSERT_EQ(::stat(bin.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto bytes = FileBytes("sessions.bin");
    ASSERT_EQ(bytes.size(), 90u);
    const auto m = Master(9);
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), m.begin(), m.begin() + 16), bytes.end())
        << "master secret stored in clear";
    Start();
    std::array<std::uint8_t, 48> out{};
    CipherSuite s;
    ASSERT_TRUE(TLSsessID::RestoreSession(0x0100007F, ID("abc"), s, out));
    EXPECT_EQ(out, m);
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
    const auto protectedForm = TLSsessID::EncodeCacheFile(std::span<const Entry>(&good, 1), key);
    ASSERT_EQ(protectedForm.size(), 90u);

    // A record in clear, as files of earlier versions hold them.
    std::vector<std::uint8_t> clear(90, 0);
    clear[0] = 0x7F;
    clear[3] = 0x01;
    clear[4] = 3;
    clear[8] = 'x';
    clear[9] = 'y';
    clear[10] = 'z';
    clear[41] = static_cast<std::uint8_t>(CipherSuite::TLS_RSA_WITH_AES_256_CBC_SHA);
    for (int i = 0; i < 48; ++i) clear[42 + i] = static_cast<std::uint8_t>(i);

    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    } cases[] = {
        {"ID length 0", [](auto& r) { r[4] = 0; }},
        {"ID length 33", [](auto& r) { r[4] = 33; }},
        {"unknown record form", [](auto& r) { r[7] = 0x12; }},
        {"unsupported suite", [](auto& r) { r[41] = 3; }},
        {"suite outside the table", [](auto& r) { r[41] = 200; }},
        {"bytes after the ID", [](auto& r) { r[8 + 20] = 'q'; }},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::uint8_t>* base : {&protectedForm, static_cast<const std::vector<std::uint8_t>*>(&clear)}) {
            std::vector<std::uint8_t> rec = *base;
            c.damage(rec);
            std::size_t rejected = 0;
            EXPECT_TRUE(TLSsessID::DecodeCacheFile(rec, key, rejected).empty()) << c.name;
            EXPECT_EQ(rejected, 1u) << c.name;
        }
    }
    // Both forms together, then a truncated record that is ignored.
    std::vector<std::uint8_t> file = protectedForm;
    file.insert(file.end(), clear.begin(), clear.end());
    file.insert(file.end(), protectedForm.begin(), protectedForm.begin() + 50);
    std::size_t rejected = 0;
    const auto entries = TLSsessID::DecodeCacheFile(file, key, rejected);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(rejected, 0u);
    EXPECT_EQ(entries[0].master, Master(4));
    EXPECT_EQ(entries[1].IDlength, 3u);
    EXPECT_EQ(entries[1].master[47], 47);
    // Without the key a protected record cannot be read; one in clear can.
    EXPECT_EQ(TLSsessID::DecodeCacheFile(file, {}, rejected).size(), 1u);
    // And with a wrong key the master comes out wrong, never the real one.
    auto other = key;
    other[0] ^= 1;
    const auto wrong = TLSsessID::DecodeCacheFile(protectedForm, other, rejected);
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_NE(wrong[0].master, Master(4));
}

TEST_F(SessIDTest, ServerIDsStillCachedAreNotIssuedAgain) {
    // After a restart without a saved counter, IDs restart at 0; those that
    // the cache still holds must be skipped.
    const auto first = ID(std::string("00000000000\0", 12));
    const auto second = ID(std::string("00000000001\0", 12));
    TLSsessID::SaveSessionParams(0, first, CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, Master(1));
    TLSsessID::SaveSessionParams(0, second, CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, Master(1));
    TLSsessID::sessIDtype id;
    std::uint32_t len;
    TLSsessID::GenerateSessionID(id, len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data()), 11), "00000000002");
}

}  // namespace
