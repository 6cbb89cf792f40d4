// Hashes: RFC 1321 and FIPS 180-4 vectors, padding boundaries, streaming
// splits, the HashAlgs dispatcher and digest text.
#include <openssl/evp.h>

#include "CryptTestSupport.h"
#include "Digests.h"
#include "HashAlgs.h"
#include "MD5.h"
#include "SHA1.h"
#include "SHA2.h"
#include "SHA512.h"

using namespace cryptest;
using HashAlgs::HashAlgorithm;

namespace {

// Hashes in one call through the dispatcher. The buffer fits the longest digest, SHA-512's 64
// bytes, and only the n bytes reported as written are turned into text.
std::string HashHex(HashAlgorithm alg, std::span<const std::uint8_t> data) {
    std::uint8_t d[64];
    std::size_t n = HashAlgs::HashData(alg, data, d);
    return ToHex(std::span<const std::uint8_t>(d, n));
}

// The module interfaces directly (not through HashAlgs).
std::string ModuleHex(HashAlgorithm alg, std::span<const std::uint8_t> data) {
    std::uint8_t d[64];
    std::size_t n = 0;
    switch (alg) {
        case HashAlgorithm::md5: {
            auto c = MD5::MD5Init();
            MD5::MD5Update(c, data);
            n = MD5::MD5Final(c, d);
            // Final takes the context by reference and must leave it null, so a finished context
            // cannot be used again by mistake. The other branches check the same.
            EXPECT_EQ(c, nullptr);
            break;
        }
        case HashAlgorithm::sha1: {
            auto c = SHA1::SHA1Init();
            SHA1::SHA1Update(c, data);
            n = SHA1::SHA1Final(c, d);
            EXPECT_EQ(c, nullptr);
            break;
        }
        case HashAlgorithm::sha2_224:
        case HashAlgorithm::sha2_256: {
            // The two share Update and Final and differ only in Init, so the digest length, 28 or
            // 32 bytes, has to come from the context.
            auto c = alg == HashAlgorithm::sha2_224 ? SHA2::SHA224Init() : SHA2::SHA256Init();
            SHA2::SHA2Update(c, data);
            n = SHA2::SHA2Final(c, d);
            EXPECT_EQ(c, nullptr);
            break;
        }
        // Anything not listed above other than SHA-384 is hashed as SHA-512, so call this only
        // with real algorithms, not with none.
        default: {
            auto c = alg == HashAlgorithm::sha2_384 ? SHA512::SHA384Init() : SHA512::SHA512Init();
            SHA512::SHA512Update(c, data);
            n = SHA512::SHA512Final(c, d);
            EXPECT_EQ(c, nullptr);
            break;
        }
    }
    return ToHex(std::span<const std::uint8_t>(d, n));
}

// The default branch stands for SHA-512. An algorithm added to kAll needs its own case here, or
// its results would be compared with the wrong digest.
const EVP_MD* OpenSSLMd(HashAlgorithm alg) {
    switch (alg) {
        case HashAlgorithm::md5: return EVP_md5();
        case HashAlgorithm::sha1: return EVP_sha1();
        case HashAlgorithm::sha2_224: return EVP_sha224();
        case HashAlgorithm::sha2_256: return EVP_sha256();
        case HashAlgorithm::sha2_384: return EVP_sha384();
        default: return EVP_sha512();
    }
}

// The independent reference for inputs that have no published digest; OpenSSL sets n to the digest
// length.
std::string OpenSSLHex(HashAlgorithm alg, std::span<const std::uint8_t> data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, OpenSSLMd(alg), nullptr);
    return ToHex(std::span<const std::uint8_t>(d, n));
}

// Leaves out none, which has no OpenSSL counterpart to compare with.
constexpr HashAlgorithm kAll[] = {HashAlgorithm::md5,      HashAlgorithm::sha1,     HashAlgorithm::sha2_224,
                                  HashAlgorithm::sha2_256, HashAlgorithm::sha2_384, HashAlgorithm::sha2_512};

// The digest is compared as text with what ToHex returns, so it must be in lower case. The message
// is null in tables whose test builds the input itself.
struct Vector {
    HashAlgorithm alg;
    const char* message;
    const char* digest;
};

// 56 bytes, or 448 bits. With the 0x80 byte and the 8-byte length that makes 65, one more than a
// 64-byte block holds, so the padding needs a second block.
const char* const kMsg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same case for 128-byte blocks: 112 bytes, the 0x80 byte and a 16-byte length make 129.
const char* const kMsg896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

const Vector kVectors[] = {
    // RFC 1321 appendix A.5.
    {HashAlgorithm::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {HashAlgorithm::md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {HashAlgorithm::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {HashAlgorithm::md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {HashAlgorithm::md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {HashAlgorithm::md5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {HashAlgorithm::md5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // FIPS 180-4 examples (NIST CSRC example values).
    {HashAlgorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {HashAlgorithm::sha1, kMsg448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {HashAlgorithm::sha2_224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {HashAlgorithm::sha2_224, kMsg448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {HashAlgorithm::sha2_256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {HashAlgorithm::sha2_256, kMsg448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {HashAlgorithm::sha2_384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {HashAlgorithm::sha2_384, kMsg896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {HashAlgorithm::sha2_512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f"},
    {HashAlgorithm::sha2_512, kMsg896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd265"
     "45e96e55b874be909"},
};

// The messages are null because OneMillionA feeds the input in pieces; these rows must not go
// through a loop that reads message.
const Vector kMillionA[] = {
    {HashAlgorithm::sha1, nullptr, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {HashAlgorithm::sha2_224, nullptr, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
    {HashAlgorithm::sha2_256, nullptr, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {HashAlgorithm::sha2_384, nullptr,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {HashAlgorithm::sha2_512, nullptr,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e"
     "4eadb217ad8cc09b"},
};

// Tests written with TEST_P on this fixture run once for each parameter the suite is instantiated
// with; the plain TEST cases further down run once.
class HashTest : public BothPaths {};
CRYPT_BOTH_PATHS(HashTest);

TEST_P(HashTest, PublishedVectors) {
    for (const auto& v : kVectors) {
        Bytes m = Str(v.message);
        EXPECT_EQ(HashHex(v.alg, m), v.digest) << "alg " << int(v.alg) << " message \"" << v.message << "\"";
        // The same vector without the dispatcher: if only the check above fails, the fault lies in
        // HashAlgs and not in the hash itself.
        EXPECT_EQ(ModuleHex(v.alg, m), v.digest) << "alg " << int(v.alg) << " message \"" << v.message << "\"";
    }
}

// One million "a", fed in pieces of 1000 bytes as FIPS 180-4's example
// describes the message, so that the buffered path is crossed many times.
TEST_P(HashTest, OneMillionA) {
    // 1000 is a multiple of neither block size (15 * 64 + 40, 7 * 128 + 104), so pieces keep
    // starting at different positions within a block.
    const Bytes piece(1000, 'a');
    for (const auto& v : kMillionA) {
        auto ctx = HashAlgs::HashInit(v.alg);
        for (int i = 0; i < 1000; ++i) HashAlgs::HashUpdate(ctx, piece);
        std::uint8_t d[64];
        std::size_t n = HashAlgs::HashFinal(ctx, d);
        EXPECT_EQ(ToHex(std::span<const std::uint8_t>(d, n)), v.digest) << "alg " << int(v.alg);
    }
}

// Lengths around the padding boundaries (55, 56, 64, 112, ...), where the
// length field spills into an extra block, and around the groups of four
// blocks that SHA-512 compresses together (512, 1024, ... bytes), against
// OpenSSL.
TEST_P(HashTest, PaddingBoundaries) {
    // A fixed seed, so that a failing length fails again with the same bytes.
    std::mt19937_64 rng(1);
    // With 64-byte blocks 55 + 1 + 8 = 64 still fits and 56 does not; with 128-byte blocks 111 + 1
    // + 16 = 128 fits and 112 does not. 119 and 120, then 239 and 240, repeat these two steps one
    // block later.
    for (std::size_t len : {0,   1,   55,  56,  57,  63,  64,   65,   111,  112,  113,  119,  120,  127,
                            128, 129, 239, 240, 256, 383, 384,  511,  512,  513,  639,  640,  767,  1023,
                            1024, 1025, 1151, 1152, 1535, 2047, 2048, 2049, 4095, 4096, 16384, 16385}) {
        Bytes m = RandomBytes(rng, len);
        for (auto alg : kAll) EXPECT_EQ(HashHex(alg, m), OpenSSLHex(alg, m)) << "alg " << int(alg) << " len " << len;
    }
}

// The same message split at every possible point gives the same digest.
TEST_P(HashTest, SplitAtEveryPoint) {
    std::mt19937_64 rng(2);
    // 300 bytes are four blocks of 64 or two of 128, with 44 left over in both cases, so the cuts
    // fall inside blocks, on their edges and in the unfinished tail.
    Bytes m = RandomBytes(rng, 300);
    for (auto alg : kAll) {
        const std::string whole = HashHex(alg, m);
        // Both ends are included: at cut 0 and cut 300 one of the two updates is empty and must
        // change nothing.
        for (std::size_t cut = 0; cut <= m.size(); ++cut) {
            auto ctx = HashAlgs::HashInit(alg);
            HashAlgs::HashUpdate(ctx, std::span<const std::uint8_t>(m).first(cut));
            HashAlgs::HashUpdate(ctx, std::span<const std::uint8_t>(m).subspan(cut));
            std::uint8_t d[64];
            std::size_t n = HashAlgs::HashFinal(ctx, d);
            ASSERT_EQ(ToHex(std::span<const std::uint8_t>(d, n)), whole) << "alg " << int(alg) << " cut " << cut;
        }
    }
}

TEST_P(HashTest, CloneGivesPrefixDigestAndLeavesOriginalRunning) {
    Bytes a = Str("abc"), rest = Str("defgh");
    for (auto alg : kAll) {
        auto ctx = HashAlgs::HashInit(alg);
        HashAlgs::HashUpdate(ctx, a);
        // The copy needs a state of its own. It is finished before the original goes on, so if the
        // two shared anything, the second digest below would come out wrong.
        auto copy = HashAlgs::HashClone(ctx);
        std::uint8_t d[64];
        std::size_t n = HashAlgs::HashFinal(copy, d);
        EXPECT_EQ(ToHex(std::span<const std::uint8_t>(d, n)), OpenSSLHex(alg, a));
        // The original still holds "abc" and goes on from there, so its digest must be that of
        // "abcdefgh".
        HashAlgs::HashUpdate(ctx, rest);
        n = HashAlgs::HashFinal(ctx, d);
        EXPECT_EQ(ToHex(std::span<const std::uint8_t>(d, n)), OpenSSLHex(alg, Str("abcdefgh")));
    }
}

TEST(HashAlgsTest, TableValuesAndCodes) {
    struct Row {
        int code;
        std::size_t length, block;
    };
    // Pins the numeric codes with their digest and block lengths in bytes. Codes 0 and 7, on
    // either side of the hashes, must give zero for both.
    const Row rows[] = {{0, 0, 0}, {1, 16, 64}, {2, 20, 64}, {3, 28, 64}, {4, 32, 64}, {5, 48, 128}, {6, 64, 128}, {7, 0, 0}};
    for (const auto& r : rows) {
        auto alg = static_cast<HashAlgorithm>(r.code);
        EXPECT_EQ(HashAlgs::HashLength(alg), r.length) << r.code;
        EXPECT_EQ(HashAlgs::Blocksize(alg), r.block) << r.code;
    }
    // The rows use bare numbers, so this ties one enumerator's name to its code.
    EXPECT_EQ(int(HashAlgorithm::sha2_256), 4);
}

// The algorithm none gives a context that counts as valid and can be used like any other, but its
// digest is empty. Final still sets the context to null.
TEST(HashAlgsTest, NoneIsValidAndWritesNothing) {
    auto ctx = HashAlgs::HashInit(HashAlgorithm::none);
    EXPECT_TRUE(HashAlgs::HashInitOK(ctx));
    HashAlgs::HashUpdate(ctx, Str("data"));
    std::uint8_t d[4] = {9, 9, 9, 9};
    EXPECT_EQ(HashAlgs::HashFinal(ctx, d), 0u);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(d[0], 9);
}

// Unlike none, an unknown code is reported by HashInitOK. Update and Final must still be harmless
// to call on such a context and leave the output alone.
TEST(HashAlgsTest, UnknownCodeIsNotValid) {
    auto ctx = HashAlgs::HashInit(static_cast<HashAlgorithm>(42));
    EXPECT_FALSE(HashAlgs::HashInitOK(ctx));
    HashAlgs::HashUpdate(ctx, Str("data"));
    std::uint8_t d[4] = {9, 9, 9, 9};
    EXPECT_EQ(HashAlgs::HashFinal(ctx, d), 0u);
    EXPECT_EQ(d[0], 9);
}

TEST(HashAlgsTest, FinalNeverWritesPastTheGivenSpan) {
    for (auto alg : kAll) {
        // Longer than the longest digest (64 bytes), so a digest written in full would overwrite
        // the fill pattern and still stay inside the array.
        std::uint8_t buf[70];
        std::memset(buf, 0xEE, sizeof buf);
        auto ctx = HashAlgs::HashInit(alg);
        HashAlgs::HashUpdate(ctx, Str("abc"));
        // A short span receives the start of the digest and Final returns the bytes written, here
        // 5, which are the first 10 hex digits compared below.
        EXPECT_EQ(HashAlgs::HashFinal(ctx, std::span<std::uint8_t>(buf, 5)), 5u);
        EXPECT_EQ(ToHex(std::span<const std::uint8_t>(buf, 5)), OpenSSLHex(alg, Str("abc")).substr(0, 10));
        for (std::size_t i = 5; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xEE) << int(alg);
    }
    std::uint8_t b[3] = {1, 2, 3};
    auto c = SHA2::SHA256Init();
    // The same limit when the module is called directly, without the dispatcher.
    EXPECT_EQ(SHA2::SHA2Final(c, std::span<std::uint8_t>(b, 2)), 2u);
    EXPECT_EQ(b[2], 3);
}

TEST(HashAlgsTest, PreprocessKey) {
    // One key of exactly SHA-256's block size and one a byte longer, the two sides of the limit
    // above which HMAC hashes a key.
    Bytes key64(64, 0x11), key65(65, 0x11);
    std::uint8_t newkey[64] = {};
    std::size_t len = key64.size();
    HashAlgs::PreprocessKey(HashAlgorithm::sha2_256, key64, newkey, len);
    EXPECT_EQ(len, 64u);
    // A key that fits is not copied: newkey keeps its zero instead of the key's 0x11 and len stays
    // 64, so the caller goes on with its own key.
    EXPECT_EQ(newkey[0], 0);

    // len is both input and output: it goes in as the key's length, 65, and comes back as the
    // digest's, 32.
    len = key65.size();
    HashAlgs::PreprocessKey(HashAlgorithm::sha2_256, key65, newkey, len);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(ToHex(std::span<const std::uint8_t>(newkey, 32)), OpenSSLHex(HashAlgorithm::sha2_256, key65));
}

TEST(DigestsTest, DigestToString) {
    const std::uint8_t d[] = {0x01, 0xAB};
    char out[8];
    // Filled with a visible character, so the terminating NUL that EXPECT_STREQ needs can only
    // come from the call.
    std::memset(out, 'x', sizeof out);
    // The result counts the hex digits and not the NUL: two bytes give 4.
    EXPECT_EQ(Digests::DigestToString(2, d, out), 4u);
    EXPECT_STREQ(out, "01ab");

    // Exactly 2N characters of room: no NUL.
    char tight[4];
    EXPECT_EQ(Digests::DigestToString(2, d, tight), 4u);
    EXPECT_EQ(std::string(tight, 4), "01ab");

    // Room for one byte only: never past the array.
    char small[3] = {'x', 'x', 'x'};
    // Each byte needs two characters. The second would need a fourth, so only "01" is written, and
    // the character left over takes the NUL.
    EXPECT_EQ(Digests::DigestToString(2, d, small), 2u);
    EXPECT_EQ(std::string(small, 2), "01");
    EXPECT_EQ(small[2], '\0');

    // At most 64 bytes are converted.
    Bytes big(80, 0xff);
    // 80 bytes go in, but only 64 * 2 = 128 characters come out.
    EXPECT_EQ(Digests::DigestToString(big).size(), 128u);
}

}  // namespace

namespace {

// The "native" runs only test the instructions when detection finds them:
// check detection against what the kernel reports.
TEST(CryptCpuTest, DetectionAgreesWithTheKernel) {
    std::ifstream f("/proc/cpuinfo");
    if (!f) GTEST_SKIP() << "no /proc/cpuinfo";
    std::string line, flags;
    while (std::getline(f, line))
        if (line.rfind("flags", 0) == 0) {
            // A space at both ends lets has() match whole words, also for the first and last flag;
            // a search for "aes" then does not stop at "vaes".
            flags = " " + line.substr(line.find(':') + 1) + " ";
            break;
        }
    // On processors where the kernel does not call this line "flags" there is nothing to compare
    // with.
    if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    auto has = [&](const char* name) { return flags.find(std::string(" ") + name + " ") != std::string::npos; };
    // The SHA code path counts as available only together with ssse3 and sse4_1, so sha_ni alone
    // must not turn it on.
    EXPECT_EQ(CryptCpu::HasShaNi(), has("sha_ni") && has("ssse3") && has("sse4_1"));
    EXPECT_EQ(CryptCpu::HasAesNi(), has("aes") && has("sse4_1"));
    EXPECT_EQ(CryptCpu::HasBmi2(), has("bmi2"));
    // Forcing the portable path must switch off all three Use functions, whatever the processor
    // offers.
    CryptCpu::ForcePortable(true);
    EXPECT_FALSE(CryptCpu::UseShaNi() || CryptCpu::UseAesNi() || CryptCpu::UseBmi2());
    // The setting outlives this test, so it has to be undone or later tests would run only the
    // portable code. The checks before it use EXPECT, which lets a failing run reach this line
    // too.
    CryptCpu::ForcePortable(false);
    EXPECT_EQ(CryptCpu::UseAesNi(), CryptCpu::HasAesNi());
}

}  // namespace
