// Password encryption: the stored form (checked against independent RC4 and
// OpenSSL AES), its edge cases, and the installation key file.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <thread>

#include "CryptTestSupport.h"
#include "PassEncrypt.h"

using namespace cryptest;
namespace fs = std::filesystem;
using PassEncrypt::KeyFileMode;
using PassEncrypt::KeyStatus;

namespace {

// Passwords are encrypted and decrypted under a fixed key, and the results are compared with forms
// worked out separately by the small RC4 here or by OpenSSL. A password is first brought to a
// 32-byte block, then encrypted, then written as 64 hex digits; decryption goes the other way and
// stops at the first zero byte. The key and the chosen algorithm live in a State object, which
// needs a key before either direction works. The later tests fill that State from a key file in a
// temporary directory and check when the file is created, read or refused.
const char* const kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A tiny RC4 written apart from the library, to compute expected forms.
Bytes Rc4(const Bytes& key, const Bytes& in) {
    std::uint8_t S[256];
    for (int i = 0; i < 256; ++i) S[i] = static_cast<std::uint8_t>(i);
    // Key setup: the key is repeated over all 256 positions to shuffle S. The key must not be
    // empty, because its size is the divisor.
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + S[i] + key[i % key.size()]) & 255;
        std::swap(S[i], S[j]);
    }
    Bytes out(in.size());
    // Each step moves both indexes, swaps two entries and XORs one input byte with the entry they
    // select. Since it is an XOR, the same call would also decrypt.
    for (std::size_t k = 0, i = 0, j = 0; k < in.size(); ++k) {
        i = (i + 1) & 255;
        j = (j + S[i]) & 255;
        std::swap(S[i], S[j]);
        out[k] = in[k] ^ S[(S[i] + S[j]) & 255];
    }
    return out;
}

// Builds the 32-byte block that is encrypted. "secret" becomes its 6 characters, one zero and 25
// bytes of 5. A password of 32 or more characters fills the block and has no zero after it, so a
// reader must also stop at 32.
Bytes Padded(std::string_view password) {
    Bytes p(password.begin(), password.begin() + std::min<std::size_t>(password.size(), 32));
    if (p.size() < 32) {
        p.push_back(0);
        // resize fills only the places it adds. After 31 characters the zero takes the last place
        // and no fives follow.
        p.resize(32, 5);
    }
    return p;
}

std::string ExpectedRc4(std::string_view password) {
    Bytes key = Hex(kKeyHex);
    // RC4 uses only the first 16 of the 32 key bytes, so the second half of the key has no effect
    // on this form.
    key.resize(16);
    return ToHex(Rc4(key, Padded(password)));
}

std::string Encrypt(const PassEncrypt::State& st, std::string_view pw) {
    std::string s;
    // A failure is recorded here but the test goes on, with whatever the string then holds.
    EXPECT_TRUE(PassEncrypt::EncryptPassword(st, pw, s));
    return s;
}

std::string Decrypt(const PassEncrypt::State& st, std::string_view stored) {
    std::string s;
    EXPECT_TRUE(PassEncrypt::DecryptPassword(st, stored, s));
    return s;
}

class PassEncryptTest : public BothPaths {
protected:
    void SetUp() override {
        // This override hides the base version, so it has to be called by hand; without it the
        // code path for this run would not be selected.
        BothPaths::SetUp();
        ASSERT_EQ(PassEncrypt::SetInstallationKey(state, kKeyHex), KeyStatus::ok);
    }
    // Each test gets a new fixture and so a new State. An algorithm set in one test does not carry
    // over, and tests that set none get RC4.
    PassEncrypt::State state;
};
CRYPT_BOTH_PATHS(PassEncryptTest);

TEST_P(PassEncryptTest, StoredFormIsRc4OfThePaddedPassword) {
    // The list covers an ordinary password, an empty one, a single character, exactly 32
    // characters and more than 32.
    for (std::string_view pw : {"secret", "", "p", "exactly-32-characters-long-pw!!!", "a password longer than 32 characters"}) {
        const std::string stored = Encrypt(state, pw);
        EXPECT_EQ(stored, ExpectedRc4(pw)) << pw;
        // The stored length is 64 for every password, because the block is filled to 32 bytes
        // before encryption.
        EXPECT_EQ(stored.size(), 64u);
    }
    // The same form through OpenSSL's RC4, where the legacy provider exists.
    if (LegacyProviderAvailable()) {
        EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
        ASSERT_NE(rc4, nullptr);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        const Bytes key = Hex(kKeyHex), in = Padded("secret");
        std::uint8_t out[32];
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex2(ctx, rc4, key.data(), nullptr, nullptr), 1);  // 16-byte key by default
        ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &n, in.data(), 32), 1);
        EXPECT_EQ(Encrypt(state, "secret"), ToHex(std::span<const std::uint8_t>(out, 32)));
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(rc4);
    }
}

TEST_P(PassEncryptTest, EdgeCases) {
    // Empty password: one zero byte then 31 bytes of 5; decrypts to empty.
    EXPECT_EQ(Decrypt(state, Encrypt(state, "")), "");
    // Exactly 32 characters come back exactly.
    const std::string p32 = "0123456789abcdefghijklmnopqrstuv";
    EXPECT_EQ(Decrypt(state, Encrypt(state, p32)), p32);
    // Longer ones are cut to 32.
    EXPECT_EQ(Decrypt(state, Encrypt(state, p32 + "xyz")), p32);
    // No random element.
    EXPECT_EQ(Encrypt(state, "secret"), Encrypt(state, "secret"));
    // Upper-case digits decrypt like lower-case ones.
    std::string upper = Encrypt(state, "Secret1");
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Decrypt(state, upper), "Secret1");
}

// Malformed stored forms are not detected: a non-hex digit counts as 0, a
// short form leaves the remaining bytes zero.
TEST_P(PassEncryptTest, LenientHexReading) {
    const std::string good = Encrypt(state, "abc");
    std::string withJunk = good;
    // Index 1 is the low digit of the first byte, so both strings should decode to the same 32
    // bytes.
    withJunk[1] = 'z';
    std::string asZero = good;
    asZero[1] = '0';
    EXPECT_EQ(Decrypt(state, withJunk), Decrypt(state, asZero));
    // Only the first byte given (one and a half digits): the password is
    // what stands before the first zero.
    std::string oneDigit = good.substr(0, 1);
    std::string padded = oneDigit + "0";
    EXPECT_EQ(Decrypt(state, oneDigit), Decrypt(state, padded));
}

TEST_P(PassEncryptTest, OutputCapacities) {
    // 64 characters is the smallest buffer accepted. With more room, one terminating zero is added
    // at index 64 and the rest is left as it was; with less, the call fails before it writes.
    char exact[64];
    EXPECT_TRUE(PassEncrypt::EncryptPassword(state, "pw", exact));
    EXPECT_EQ(std::string(exact, 64), ExpectedRc4("pw"));  // no terminating zero
    char roomy[70];
    std::memset(roomy, 'x', sizeof roomy);
    EXPECT_TRUE(PassEncrypt::EncryptPassword(state, "pw", roomy));
    EXPECT_EQ(roomy[64], '\0');
    EXPECT_EQ(roomy[65], 'x');
    char small[63];
    std::memset(small, 'x', sizeof small);
    EXPECT_FALSE(PassEncrypt::EncryptPassword(state, "pw", small));
    EXPECT_EQ(small[0], 'x');

    char pw32[32];
    EXPECT_TRUE(PassEncrypt::DecryptPassword(state, Encrypt(state, "pw"), pw32));
    EXPECT_STREQ(pw32, "pw");
    // Decryption asks for room for the full 32-byte block. 31 is refused even though "pw" itself
    // would fit.
    char pw31[31];
    EXPECT_FALSE(PassEncrypt::DecryptPassword(state, Encrypt(state, "pw"), pw31));
}

TEST_P(PassEncryptTest, OtherAlgorithms) {
    // AES-128 without chaining, checked against OpenSSL.
    PassEncrypt::SetAlgorithm(state, PassEncrypt::Algorithm::aes128);
    const std::string stored = Encrypt(state, "secret");
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        const Bytes key = Hex(kKeyHex), in = Padded("secret");
        std::uint8_t out[32];
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex2(ctx, EVP_aes_128_ecb(), key.data(), nullptr, nullptr), 1);
        // The block is already two full AES blocks of 16 bytes, so OpenSSL's own padding is turned
        // off and the single update yields all 32 bytes.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &n, in.data(), 32), 1);
        EXPECT_EQ(stored, ToHex(std::span<const std::uint8_t>(out, 32)));
        EVP_CIPHER_CTX_free(ctx);
    }
    // A round trip alone would also pass if two codes ran the same cipher. Collecting the stored
    // forms in a set shows that the six codes give six different results.
    std::set<std::string> forms;
    for (std::uint8_t code = 0; code < 6; ++code) {
        PassEncrypt::SetAlgorithm(state, code);
        const std::string s = Encrypt(state, "round trip");
        forms.insert(s);
        EXPECT_EQ(Decrypt(state, s), "round trip") << int(code);
    }
    EXPECT_EQ(forms.size(), 6u);
}

TEST_P(PassEncryptTest, UnknownAlgorithmGivesZeroBlock) {
    // Codes 0 to 5 are the known ones, so 6 is the first unknown value. The setter accepts it, and
    // the effect appears only when a password is processed.
    PassEncrypt::SetAlgorithm(state, 6);
    ::testing::internal::CaptureStdout();
    const std::string stored = Encrypt(state, "secret");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "ERROR, unknown algorithm\n");
    EXPECT_EQ(stored, std::string(64, '0'));
    ::testing::internal::CaptureStdout();
    // Decryption also produces a zero block, and a zero in the first byte reads as an empty
    // password. The call still returns true, as the helper checks.
    EXPECT_EQ(Decrypt(state, ExpectedRc4("secret")), "");
    ::testing::internal::GetCapturedStdout();
}

TEST(PassEncryptKey, NoKeyNoResult) {
    PassEncrypt::State st;
    EXPECT_FALSE(st.HasKey());
    // The marker text shows that a refused call leaves the caller's string alone.
    std::string out = "unchanged";
    EXPECT_FALSE(PassEncrypt::EncryptPassword(st, "pw", out));
    EXPECT_FALSE(PassEncrypt::DecryptPassword(st, std::string(64, 'a'), out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(PassEncrypt::InstallationKey(st).empty());
    // The first key has only 8 digits; the second has the right length but no hex digits. Neither
    // may leave a partial key in the State.
    EXPECT_EQ(PassEncrypt::SetInstallationKey(st, "00112233"), KeyStatus::malformed);
    EXPECT_EQ(PassEncrypt::SetInstallationKey(st, std::string(64, 'g')), KeyStatus::malformed);
    EXPECT_FALSE(st.HasKey());
}

// Every test works in its own new directory, so a key file written by one is never found by
// another.
class KeyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kelvor-keyfile-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path KeyPath() const { return dir / "Kelvor.key"; }
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // LoadKey opens it.
    void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string Read(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    fs::path dir;
};

TEST_F(KeyFileTest, CreatedOnlyWhenAbsentWithMode0600) {
    PassEncrypt::State a;
    // In this mode an absent file is only reported. Neither the file nor a key in the State may
    // appear.
    EXPECT_EQ(PassEncrypt::LoadKey(a, dir.string(), KeyFileMode::openExisting), KeyStatus::missing);
    EXPECT_FALSE(fs::exists(KeyPath()));
    EXPECT_FALSE(a.HasKey());

    EXPECT_EQ(PassEncrypt::LoadKey(a, dir.string(), KeyFileMode::createIfAbsent), KeyStatus::created);
    ASSERT_TRUE(fs::exists(KeyPath()));
    struct stat sb {};
    ASSERT_EQ(::stat(KeyPath().c_str(), &sb), 0);
    // The mask keeps the special bits as well as the permissions, so the mode must be exactly read
    // and write for the owner.
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    const std::string text = Read(KeyPath());
    ASSERT_EQ(text.size(), 65u);
    // The first character that is not a lower-case hex digit must be at index 64, so all 64 before
    // it are digits and only the newline follows.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(text[64], '\n');
    EXPECT_EQ(ToHex(PassEncrypt::InstallationKey(a)), text.substr(0, 64));
    // Only the key file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // A second start reads the same key: the stored forms agree.
    PassEncrypt::State b;
    EXPECT_EQ(PassEncrypt::LoadKey(b, dir.string(), KeyFileMode::createIfAbsent), KeyStatus::ok);
    EXPECT_EQ(Read(KeyPath()), text);
    EXPECT_EQ(Encrypt(a, "pw"), Encrypt(b, "pw"));
    EXPECT_EQ(Decrypt(b, Encrypt(a, "pw")), "pw");
}

TEST_F(KeyFileTest, ExistingKeyIsUsedCaseInsensitively) {
    // The upper-case name must be found as the existing key file, and the carriage return and
    // newline after the digits must be accepted.
    Write(dir / "KELVOR.KEY", std::string(kKeyHex) + "\r\n");
    PassEncrypt::State st;
    EXPECT_EQ(PassEncrypt::LoadKey(st, dir.string(), KeyFileMode::createIfAbsent), KeyStatus::ok);
    EXPECT_FALSE(fs::exists(KeyPath()));  // no second spelling made
    EXPECT_EQ(Encrypt(st, "secret"), ExpectedRc4("secret"));
}

TEST_F(KeyFileTest, MalformedOrUnreadableIsAnErrorAndNeverReplaced) {
    // In order: an empty file, one digit too few, a last digit that is not hex, two digits too
    // many, text after the line end, and a leading space.
    const std::string bad[] = {
        "",
        std::string(kKeyHex).substr(0, 63),
        std::string(kKeyHex).substr(0, 63) + "g",
        std::string(kKeyHex) + "00",
        std::string(kKeyHex) + "\nmore",
        " " + std::string(kKeyHex),
    };
    for (const auto& text : bad) {
        Write(KeyPath(), text);
        PassEncrypt::State st;
        // createIfAbsent is the mode that may write, so it is the one to test here. A new key in
        // place of a damaged one would make every password stored under the old key unreadable.
        EXPECT_EQ(PassEncrypt::LoadKey(st, dir.string(), KeyFileMode::createIfAbsent), KeyStatus::malformed)
            << "content \"" << text << "\"";
        EXPECT_FALSE(st.HasKey());
        EXPECT_EQ(Read(KeyPath()), text);
        std::string out;
        EXPECT_FALSE(PassEncrypt::EncryptPassword(st, "pw", out));
    }
    fs::remove(KeyPath());
    fs::create_directory(KeyPath());  // exists, cannot be read as a file
    PassEncrypt::State st;
    EXPECT_EQ(PassEncrypt::LoadKey(st, dir.string(), KeyFileMode::createIfAbsent), KeyStatus::unreadable);
    EXPECT_TRUE(fs::is_directory(KeyPath()));
    EXPECT_FALSE(st.HasKey());
}

TEST_F(KeyFileTest, FailedLoadForgetsAnEarlierKey) {
    PassEncrypt::State st;
    ASSERT_EQ(PassEncrypt::SetInstallationKey(st, kKeyHex), KeyStatus::ok);
    // The State held a good key before this call. If it stayed after the failure, passwords would
    // be encrypted under a key that does not belong to the directory asked for.
    EXPECT_EQ(PassEncrypt::LoadKey(st, (dir / "absent").string(), KeyFileMode::openExisting), KeyStatus::missing);
    EXPECT_FALSE(st.HasKey());
    // The directory itself is absent, and LoadKey reports that it cannot create the file there.
    EXPECT_EQ(PassEncrypt::LoadKey(st, (dir / "absent").string(), KeyFileMode::createIfAbsent),
              KeyStatus::cannotCreate);
    EXPECT_FALSE(st.HasKey());
}

TEST_F(KeyFileTest, ConcurrentFirstStartsAgreeOnOneKey) {
    constexpr int kThreads = 4;
    PassEncrypt::State states[kThreads];
    KeyStatus results[kThreads];
    std::vector<std::thread> threads;
    // Each thread has its own State and result slot, so the directory is all they compete for. i
    // is captured by value because the loop changes it while threads are running.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            results[i] = PassEncrypt::LoadKey(states[i], dir.string(), KeyFileMode::createIfAbsent);
        });
    // The results are read only after all threads have ended.
    for (auto& t : threads) t.join();
    int created = 0;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(results[i] == KeyStatus::ok || results[i] == KeyStatus::created);
        created += results[i] == KeyStatus::created;
        // A thread that loses the race must take the key from the winner's file and not keep one
        // it generated itself, or the States would differ.
        EXPECT_EQ(ToHex(PassEncrypt::InstallationKey(states[i])), ToHex(PassEncrypt::InstallationKey(states[0])));
    }
    EXPECT_EQ(created, 1);
}

}  // namespace
