// The constant-time check: each case runs one secret-dependent operation with its secret
// inputs marked undefined for valgrind's memcheck, which then reports every branch and every
// memory index that depends on them. memcheck.sh runs one case per ctest entry and fails it
// on any report. Outside valgrind the cases only check their results.
//
// Cases: exponent (the fixed-window exponentiation on each scalar engine), rsa (the whole
// private operation), ecdh (the shared secret on each curve), ecdsa (signing, private key and
// the hedging input secret, so the nonce is too), cbcpad (the padding check of a
// deciphered record), cbc (a whole CBC record's padding and MAC check, keys secret, so the
// deciphered record is secret too), aeskey (AES key schedule and rounds, key secret), gcmtag
// (AES-GCM open, key secret: the hash and the tag check; and a long seal, key and text
// secret), poly1305 (Poly1305 and the ChaCha20-Poly1305 open, keys secret), x25519 (the
// shared secret, private key secret), keysched13 (the TLS 1.3 key schedule from a secret
// input), record13 (TLS 1.3 records sealed and opened, traffic secret and text secret, padded
// ones included: the inner content type is found from the end).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AES.h"
#include "AESGCM.h"
#include "ChaCha20Poly1305.h"
#include "CpuFeatures.h"
#include "BigNum.h"
#include "ECDSA.h"
#include "Montgomery.h"
#include "RSA.h"
#include "RSAKeys.h"
#include "SecretMarks.h"
#include "TLSCertificates.h"
#include "TLS13KeySchedule.h"
#include "TLSCrypt.h"
#include "TLSECgroups.h"
#include "TLSRecord.h"
#include "X25519.h"
#include "HMACG.h"
#include "HMACtype.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

int failures = 0;

void Expect(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++failures;
    }
}

void Secret(const BigNum::BN& a) { SecretMarks::Secret(a->val.data(), a->val.size() * 4); }

// ---- exponent -------------------------------------------------------------------------------

int CaseExponent() {
    // A public 1024-bit odd modulus and base, a secret exponent of the same size.
    BigNum::BN m = BigNum::Rand(32), a = BigNum::Rand(32), e = BigNum::Rand(32);
    BigNum::SetLowBit(m);
    m->val.back() |= 0x80000000u;
    a->val.back() &= 0x7FFFFFFFu;
    const std::size_t k = 16;
    Montgomery::LimbStore ml(k), al(k), want(k), got(k);
    Montgomery::ToLimbs(m->val, ml.data(), k);
    Montgomery::ToLimbs(a->val, al.data(), k);
    for (Montgomery::Engine engine : {Montgomery::Engine::Scalar, Montgomery::Engine::Portable}) {
        Montgomery::SelectEngine(engine);
        Montgomery::PowConstTime(want.data(), al.data(), e->val, ml);
        SecretMarks::Secret(e->val.data(), e->val.size() * 4);
        Montgomery::PowConstTime(got.data(), al.data(), e->val, ml);
        SecretMarks::Public(got.data(), got.size() * 8);
        SecretMarks::Public(e->val.data(), e->val.size() * 4);
        Expect(got == want, "exponent: result");
    }
    Montgomery::SelectEngine(Montgomery::Engine::Best);
    return 0;
}

// ---- rsa --------------------------------------------------------------------------------------

// A fixed 1024-bit key, so that the check does not spend its time in key generation.
constexpr const char* kKeyPem =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXQIBAAKBgQDCX9fYLjq6s7kA8RNsW4AAMd6fxXtr/yCZ2v+Tpn5HJ18eYxiG\n"
    "fS1OPf8ffolLJVBWJa1W7Oq3sX5Z2HBIpMjN8Eg6GZV2OrJCN27qvVCKl28GQ684\n"
    "DfY6Zu7EameJmf9oiUZy0rYEGWXuB+i8xG4Qc8IPRotTzjBbj4rra5lSBQIDAQAB\n"
    "AoGABsn0Lv/GW1kFoCvLYuB7QwZ64RezrNz3VYhZnt2U0YVlhBkv9RqQJ4hwzbfM\n"
    "scw21xtvx3Z06D+Ryy+NFGx0+vSyhlrDM3UmZXspyZJeyQ/MQ9wJEVkEg86Q4xKt\n"
    "oVknVBjB1mmqTgys1Dc1oGRHLnF8NQ68B/qb+CN9ziIOaeECQQD8mni/IBOzp9Pl\n"
    "M9A5k5C1WLPCJyuxxqYRscsARL5r63oZoTAAdociFrcLUO311EXcTAtizxRxeQzc\n"
    "X/o4ttbJAkEAxPzugRfANaNbPvbpSadXw0t79viEBL4xroUmpXGjKmxeRAkdTIUV\n"
    "hFov77/Hb7JtWuIaYDPV8CA9pha9xKlzXQJBAIw5wD/xMZ6w0ttQ2Q2tUk6pcBie\n"
    "oA3vRa9a8GM0xjSoor5pkXkgU0HkNDbO9VpbPXDesg9m/2VCmpYXnZMwRKkCQGgf\n"
    "Ta48sKNpemSYvIzrAE/BSYAsshOTuM0HonrWyyk0aMtLigoVWl9AEJCIbVGUHYtp\n"
    "cgmhvJaVZCCzapFWBB0CQQDZ1t3GfPPCB7PfCLu/2LfDoCti95Swt63ChIPAayXd\n"
    "PSdtMps95unDovbXqpPpe9rdw6DmFbI5jXUsDBZYN9O0\n"
    "-----END RSA PRIVATE KEY-----\n";

int CaseRsa() {
    RSAKeys::RSAKeyType key;
    std::string error;
    if (!TLSCertificates::ParseRSAPrivateKeyPEM(kKeyPem, key, error)) {
        std::fprintf(stderr, "rsa: key: %s\n", error.c_str());
        return 2;
    }
    BigNum::BN m = BigNum::HexToBN("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    BigNum::BN c = RSA::PubKeyEncode(m, key);
    for (BigNum::BN* s : {&key.privateExp, &key.dp, &key.dq, &key.qinv}) Secret(*s);
    for (BigNum::BN* s : {&key.p, &key.q}) {
        const std::uint32_t top = (*s)->val.back();
        const std::uint32_t bit = 1u << (31 - __builtin_clz(top));
        Secret(*s);
        // The prime's length is public (it is the key size): its top bit is defined again;
        // memcheck tracks definedness bit by bit, so the rest stays secret.
#if KELVOR_HAVE_MEMCHECK
        std::uint32_t vbits = ~bit;  // 1 = undefined
        (void)VALGRIND_SET_VBITS(&(*s)->val.back(), &vbits, sizeof vbits);
#else
        (void)bit;
#endif
    }
    for (int round = 0; round < 2; ++round) {
        BigNum::BN r = RSA::PrivKeyEncode(c, key);
        Expect(r != nullptr, "rsa: private operation failed");
        if (r) {
            SecretMarks::Public(r->val.data(), r->val.size() * 4);
            Expect(BigNum::Cmp(r, m) == 0, "rsa: result");
        }
    }
    for (BigNum::BN* s : {&key.privateExp, &key.p, &key.q, &key.dp, &key.dq, &key.qinv})
        SecretMarks::Public((*s)->val.data(), (*s)->val.size() * 4);
    RSAKeys::DiscardKey(key);
    return 0;
}

// ---- ecdh -------------------------------------------------------------------------------------

int CaseEcdh() {
    using namespace TLSECgroups;
    for (ECgroup g : {ECgroup::secp256r1, ECgroup::secp384r1, ECgroup::secp521r1}) {
        SecretBytes peerPriv, ourPriv;
        Bytes peerPub, ourPub;
        Expect(PubPrivPair(g, peerPriv, peerPub) && PubPrivPair(g, ourPriv, ourPub), "ecdh: key pairs");
        SecretBytes want, got;
        Expect(SharedSecret(g, peerPriv, ourPub, want), "ecdh: peer's secret");
        SecretMarks::Secret(ourPriv.data(), ourPriv.size());
        const bool ok = SharedSecret(g, ourPriv, peerPub, got);
        SecretMarks::Public(&ok, sizeof ok);
        SecretMarks::Public(got.data(), got.size());
        SecretMarks::Public(ourPriv.data(), ourPriv.size());
        Expect(ok && got.size() == want.size() && std::memcmp(got.data(), want.data(), got.size()) == 0,
               std::string("ecdh: shared secret on ") + std::string(GroupName(g)));
    }
    return 0;
}

// ---- ecdsa ------------------------------------------------------------------------------------

int CaseEcdsa() {
    using ECCurves::CurveId;
    for (CurveId c : {CurveId::P256, CurveId::P384}) {
        ECCurves::SecretBytes d;
        Bytes pub, sig;
        Expect(ECCurves::KeyPair(c, d, pub), "ecdsa: key pair");
        Bytes digest(HashAlgs::HashLength(ECDSA::CurveHash(c)), 0x5A);
        Bytes extra(32, 0xA5);
        for (int round = 0; round < 2; ++round) {
            SecretMarks::Secret(d.data(), d.size());
            SecretMarks::Secret(extra.data(), extra.size());
            const bool ok = ECDSA::SignDigest(c, ECDSA::CurveHash(c), d, digest, round ? extra : Bytes{}, sig);
            SecretMarks::Public(&ok, sizeof ok);
            SecretMarks::Public(d.data(), d.size());
            SecretMarks::Public(extra.data(), extra.size());
            Expect(ok && ECDSA::VerifyDigest(c, pub, digest, sig), "ecdsa: signature verifies");
        }
    }
    return 0;
}

// ---- cbcpad, aeskey --------------------------------------------------------------------------

// The padding check on a deciphered record that is secret as a whole, for every padding
// length a 64-byte record can carry, valid and damaged.
int CaseCbcPadding() {
    for (std::size_t pad = 0; pad < 44; ++pad) {
        for (bool damaged : {false, true}) {
            Bytes rec(64, 0x41);
            for (std::size_t i = 0; i <= pad; ++i) rec[rec.size() - 1 - i] = std::uint8_t(pad);
            if (damaged && pad > 0) rec[rec.size() - 1 - pad] ^= 1;
            SecretMarks::Secret(rec.data(), rec.size());
            std::size_t padTotal = 0;
            std::uint32_t ok = TLSCrypt::CheckPadding(rec, 20, padTotal);
            SecretMarks::Public(&ok, sizeof ok);
            SecretMarks::Public(&padTotal, sizeof padTotal);
            const bool valid = !(damaged && pad > 0);
            Expect((ok != 0) == valid && padTotal == (valid ? pad + 1 : 0), "cbcpad: verdict");
        }
    }
    return 0;
}

// AES with a secret key: the key schedule and the rounds, on the path the processor offers.
int CaseAesKey() {
    Bytes key(32), block(16, 0x11), out(32), want(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 29 + 3);
    for (std::uint32_t bits : {128u, 192u, 256u}) {
        for (bool decrypt : {false, true}) {
            for (int round = 0; round < 2; ++round) {
                if (round == 1) SecretMarks::Secret(key.data(), key.size());
                AES::AEScontext ctx = AES::AESopen(decrypt, false, bits, key);
                std::size_t pos = 0;
                Bytes& dst = round == 0 ? want : out;
                Expect(ctx && AES::AESprocess(ctx, block, dst, pos) && AES::AESfinal(ctx, dst, pos), "aeskey: run");
                SecretMarks::Public(dst.data(), dst.size());
                SecretMarks::Public(key.data(), key.size());
            }
            Expect(out == want, "aeskey: result");
        }
    }
    return 0;
}

// ---- cbc --------------------------------------------------------------------------------------

// A record built by hand with any padding length (up to 255) and, when asked, a damaged
// MAC or padding byte; CBC with a fixed IV, as the reader only needs it to be consistent.
Bytes CbcRecord(HMACtype::HMACType hmac, const Bytes& macKey, const Bytes& key, std::uint64_t seq,
                const Bytes& data, std::size_t pad, bool badMac, bool badPad) {
    Bytes head(13);
    for (int i = 0; i < 8; ++i) head[i] = std::uint8_t(seq >> (56 - 8 * i));
    head[8] = TLSRecord::ApplicationDataType;
    head[9] = 3;
    head[10] = 3;
    head[11] = std::uint8_t(data.size() >> 8);
    head[12] = std::uint8_t(data.size());
    Bytes macInput = head;
    macInput.insert(macInput.end(), data.begin(), data.end());
    Bytes mac(HMACtype::MACLength(hmac));
    HMACG::ComputeHMac(hmac, macKey, macInput, mac);
    if (badMac) mac[mac.size() / 2] ^= 0x40;
    Bytes body(16, 0x77);  // the explicit IV
    body.insert(body.end(), data.begin(), data.end());
    body.insert(body.end(), mac.begin(), mac.end());
    for (std::size_t i = 0; i <= pad; ++i) body.push_back(std::uint8_t(pad));
    if (badPad && pad > 0) body[body.size() - 1 - pad] ^= 1;
    TLSCrypt::EncrRule rule;
    TLSCrypt::SetRule(rule, TLSCrypt::BulkCipherAlgorithm::aes128_cbc, key);
    TLSCrypt::DoEncryption(rule, std::span<const std::uint8_t>(body.data(), 16),
                           std::span<std::uint8_t>(body.data() + 16, body.size() - 16));
    TLSCrypt::ClearRule(rule);
    Bytes rec = {TLSRecord::ApplicationDataType, 3, 3, std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
}

// Whole records through the reader, keys secret (so the deciphered record is secret too), for
// each MAC the CBC suites use; lengths and paddings chosen so that the secret end of the data
// falls in different hash blocks, short records and ones past the 256-byte padding window.
struct CbcCase {
    std::size_t len, pad;
    bool badMac, badPad;
};

// One connection: the records in order; a bad one ends it, so it comes last.
void CbcConnection(HMACtype::HMACType hmac, std::span<const CbcCase> cases) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        Expect(false, "cbc: socketpair");
        return;
    }
    std::span<std::uint8_t> rbuf;
    TLSRecord::RLState reader = TLSRecord::TLSRecordInit(sv[1], false, rbuf, nullptr);
    Bytes mac(HMACtype::MACLength(hmac)), key(16);
    for (std::size_t i = 0; i < mac.size(); ++i) mac[i] = std::uint8_t(i * 7 + 1);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 13 + 5);
    const Bytes macKey = mac, cipherKey = key;
    SecretMarks::Secret(mac.data(), mac.size());
    SecretMarks::Secret(key.data(), key.size());
    Expect(TLSRecord::SetCipher(reader, true, false, TLSCrypt::BulkCipherAlgorithm::aes128_cbc, hmac, mac, key, {}),
           "cbc: reader keys");
    std::uint64_t seq = 0;
    for (const CbcCase& c : cases) {
        Bytes data(c.len);
        for (std::size_t i = 0; i < c.len; ++i) data[i] = std::uint8_t('a' + i % 26);
        // Keep the record a whole number of blocks whatever the MAC length.
        std::size_t pad = c.pad;
        while ((c.len + macKey.size() + pad + 1) % 16 != 0) ++pad;
        if (pad > 255) pad -= 16;
        const Bytes rec = CbcRecord(hmac, macKey, cipherKey, seq++, data, pad, c.badMac, c.badPad);
        const bool good = !c.badMac && !c.badPad;
        Expect(::write(sv[0], rec.data(), rec.size()) == static_cast<ssize_t>(rec.size()), "cbc: send");
        TLSRecord::TextType t;
        bool lost = false;
        bool ok = TLSRecord::GetFragment(reader, nullptr, t, lost);
        SecretMarks::Public(&ok, sizeof ok);
        SecretMarks::Public(&t.length, sizeof t.length);
        if (ok) SecretMarks::Public(t.fragment, t.length);
        Expect(ok == good, "cbc: verdict for length " + std::to_string(c.len) + ", padding " + std::to_string(pad));
        if (ok) Expect(t.length == c.len && std::memcmp(t.fragment, data.data(), c.len) == 0, "cbc: record");
        TLSRecord::DiscardFragment(reader, t);
    }
    ::close(sv[0]);
    ::close(sv[1]);
}

// Whole records through the reader, keys secret (so the deciphered record is secret too), for
// each MAC the CBC suites use; lengths and paddings chosen so that the secret end of the data
// falls in different hash blocks, in short records and in ones past the 256-byte padding window.
int CaseCbc() {
    const CbcCase good[] = {{1, 2, false, false},  {16, 255, false, false}, {31, 0, false, false},
                            {100, 59, false, false}, {300, 3, false, false}, {1000, 200, false, false}};
    const CbcCase badMac[] = {{1000, 200, true, false}};
    const CbcCase badPad[] = {{300, 40, false, true}};
    for (const auto hmac : {HMACtype::HMACType::hmacsha1, HMACtype::HMACType::hmacsha256}) {
        CbcConnection(hmac, good);
        CbcConnection(hmac, badMac);
        CbcConnection(hmac, badPad);
    }
    return 0;
}

// ---- gcmtag, poly1305, x25519 ------------------------------------------------------------------

// Sealed with the key public, then opened with it secret: intact, and with its last tag byte
// or a cipher text byte changed. Only the verdict may be branched on. The processor path only:
// the portable AES rounds read tables (the aeskey case covers the same limit).
int CaseGcmTag() {
    Bytes key(16, 0x3c), nonce(12, 0x9a), aad(13, 0x17), msg(200, 0x55), ct(200), tag(16), out(200);
    for (std::size_t len : {0u, 15u, 64u, 200u}) {
        Expect(AESGCM::Seal(AESGCM::GCMopen(key), nonce, aad, std::span(msg).first(len), ct, tag), "gcmtag: seal");
        for (int damage = 0; damage < 3; ++damage) {
            Bytes badTag = tag, badCt = ct;
            if (damage == 1) badTag[15] ^= 1;
            if (damage == 2 && len > 0) badCt[len / 2] ^= 0x80;
            SecretMarks::Secret(key.data(), key.size());
            AESGCM::GCMcontext ctx = AESGCM::GCMopen(key);
            const bool ok = AESGCM::Open(ctx, nonce, aad, std::span(badCt).first(len), badTag, out);
            SecretMarks::Public(key.data(), key.size());
            SecretMarks::Public(out.data(), out.size());
            Expect(ok == (damage == 0 || (damage == 2 && len == 0)), "gcmtag: verdict");
            if (ok) Expect(std::equal(out.begin(), out.begin() + long(len), msg.begin()), "gcmtag: text");
        }
    }
    // A seal long enough for the stitched kernel (counter mode and hash in one pass), key and
    // text secret; without the 512-bit forms, as valgrind's processor has none.
    CpuFeatures::ForceNo512(true);
    Bytes big(700), bigWant(700), bigCt(700), wantTag(16), sealTag(16);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 31);
    Expect(AESGCM::Seal(AESGCM::GCMopen(key), nonce, aad, big, bigWant, wantTag), "gcmtag: long seal");
    SecretMarks::Secret(key.data(), key.size());
    SecretMarks::Secret(big.data(), big.size());
    const bool sealed = AESGCM::Seal(AESGCM::GCMopen(key), nonce, aad, big, bigCt, sealTag);
    SecretMarks::Public(key.data(), key.size());
    SecretMarks::Public(big.data(), big.size());
    SecretMarks::Public(bigCt.data(), bigCt.size());
    SecretMarks::Public(sealTag.data(), sealTag.size());
    CpuFeatures::ForceNo512(false);
    Expect(sealed && bigCt == bigWant && sealTag == wantTag, "gcmtag: long seal result");
    return 0;
}

// Poly1305 over lengths that end inside and on block boundaries, and the AEAD open (intact,
// damaged tag) on every ChaCha20 kernel valgrind runs and on the portable code.
int CasePoly1305() {
    Bytes key(32), msg(300), tag(16), want(16);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(0xC3 ^ (i * 7));
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = std::uint8_t(i * 13);
    for (std::size_t len : {0u, 1u, 16u, 17u, 300u}) {
        const auto m = std::span<const std::uint8_t>(msg).first(len);
        Poly1305::Mac(key, m, std::span<std::uint8_t, 16>(want));
        SecretMarks::Secret(key.data(), key.size());
        Poly1305::Mac(key, m, std::span<std::uint8_t, 16>(tag));
        SecretMarks::Public(key.data(), key.size());
        SecretMarks::Public(tag.data(), tag.size());
        Expect(tag == want, "poly1305: mac");
    }
    Bytes nonce(12, 0x21), ct(300), out(300), aeadTag(16);
    for (bool portable : {false, true}) {
        CpuFeatures::ForcePortable(portable);
        ChaCha20Poly1305::Seal(key, nonce, {}, msg, ct, std::span<std::uint8_t, 16>(aeadTag));
        for (bool damaged : {false, true}) {
            Bytes t = aeadTag;
            if (damaged) t[0] ^= 4;
            SecretMarks::Secret(key.data(), key.size());
            const bool ok = ChaCha20Poly1305::Open(key, nonce, {}, ct, std::span<const std::uint8_t, 16>(t), out);
            SecretMarks::Public(key.data(), key.size());
            SecretMarks::Public(out.data(), out.size());
            Expect(ok == !damaged && (!ok || out == msg), "poly1305: aead open");
        }
    }
    CpuFeatures::ForcePortable(false);
    return 0;
}

// RFC 7748 6.1's exchange (Alice's key, Bob's public value) and a peer of order 8 (the
// all-zero result, refused), on each ladder valgrind runs (its processor lacks AVX-512, so the
// BMI2 one) and on the portable one.
int CaseX25519() {
    std::array<std::uint8_t, 32> priv{}, peer{}, lowOrder{}, want{}, got{};
    const auto fill = [](std::array<std::uint8_t, 32>& a, const char* hex) {
        for (std::size_t i = 0; i < 32; ++i) a[i] = std::uint8_t(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    };
    fill(priv, "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    fill(peer, "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    fill(want, "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    fill(lowOrder, "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
    for (bool portable : {false, true}) {
        CpuFeatures::ForcePortable(portable);
        for (int which = 0; which < 2; ++which) {
            SecretMarks::Secret(priv.data(), priv.size());
            const bool ok = X25519::Shared(priv, which == 0 ? peer : lowOrder, got);
            SecretMarks::Public(priv.data(), priv.size());
            SecretMarks::Public(got.data(), got.size());
            Expect(which == 0 ? ok && got == want : !ok && got == std::array<std::uint8_t, 32>{}, "x25519: result");
        }
    }
    CpuFeatures::ForcePortable(false);
    return 0;
}

// ---- keysched13, record13 ----------------------------------------------------------------------

// Every derivation of the TLS 1.3 schedule from a secret input, over both hashes: the results
// match the same derivations from the input left public.
int CaseKeySchedule13() {
    namespace KS = TLS13KeySchedule;
    for (const auto mac : {HMACtype::HMACType::hmacsha256, HMACtype::HMACType::hmacsha384}) {
        const std::size_t h = KS::HashLength(mac);
        Bytes ikm(h), transcript(h), nonce(8, 0x42);
        for (std::size_t i = 0; i < h; ++i) ikm[i] = std::uint8_t(i * 29 + 3), transcript[i] = std::uint8_t(i);
        const auto derive = [&](const Bytes& in) {
            std::vector<Bytes> r;
            const auto keep = [&](std::span<const std::uint8_t> b) { r.emplace_back(b.begin(), b.end()); };
            const KS::SecretBytes early = KS::EarlySecret(mac, in);
            const KS::SecretBytes hs = KS::NextStage(mac, early, in);
            const KS::SecretBytes traffic = KS::DeriveSecret(mac, hs, "s hs traffic", transcript);
            const KS::TrafficKeys k = KS::KeysFromSecret(mac, TLSCrypt::BulkCipherAlgorithm::aes128_gcm, traffic);
            keep(early), keep(hs), keep(traffic), keep(k.key), keep(k.iv);
            keep(KS::ExpandLabel(mac, in, "c e traffic", transcript, 40));
            keep(KS::NextTrafficSecret(mac, traffic));
            keep(KS::ResumptionPSK(mac, hs, nonce));
            keep(KS::FinishedData(mac, traffic, transcript));
            return r;
        };
        const std::vector<Bytes> want = derive(ikm);
        SecretMarks::Secret(ikm.data(), ikm.size());
        std::vector<Bytes> got = derive(ikm);
        SecretMarks::Public(ikm.data(), ikm.size());
        for (Bytes& b : got) SecretMarks::Public(b.data(), b.size());
        Expect(got == want, "keysched13: derivations");
    }
    return 0;
}

// A TLS 1.3 record of the given inner type and data, padded with `pad` zeros, sealed under
// the keys of `secret` (public here) at sequence number seq.
Bytes Record13(TLSCrypt::BulkCipherAlgorithm cipher, HMACtype::HMACType mac, const Bytes& secret, std::uint64_t seq,
               std::uint8_t type, const Bytes& data, std::size_t pad) {
    const TLS13KeySchedule::TrafficKeys k = TLS13KeySchedule::KeysFromSecret(mac, cipher, secret);
    Bytes body = data;
    body.push_back(type);
    body.resize(body.size() + pad, 0);
    const std::size_t len = body.size() + TLSCrypt::AEADTagLength;
    Bytes rec = {TLSRecord::ApplicationDataType, 3, 3, std::uint8_t(len >> 8), std::uint8_t(len)};
    std::uint8_t nonce[12];
    std::memcpy(nonce, k.iv.data(), 12);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= std::uint8_t(seq >> (56 - 8 * i));
    std::array<std::uint8_t, TLSCrypt::AEADTagLength> tag{};
    TLSCrypt::EncrRule rule;
    TLSCrypt::SetRule(rule, cipher, k.key);
    TLSCrypt::SealAEAD(rule, nonce, rec, body, tag);
    TLSCrypt::ClearRule(rule);
    rec.insert(rec.end(), body.begin(), body.end());
    rec.insert(rec.end(), tag.begin(), tag.end());
    return rec;
}

// Records through the reader with its traffic secret secret (so the opened text is secret
// too): unpadded, padded a little and past a block, a record whose data ends in zeros, one
// that is all padding (refused) and one with a damaged tag (refused). Then the writer seals
// secret text under a secret traffic secret and the reader opens it. The delivered type and
// length are what the layer hands on; everything before that must not branch on the text.
int CaseRecord13() {
    struct R13 {
        std::size_t len, pad;
        std::uint8_t type;
        bool damaged;
    };
    const R13 good[] = {{1, 0, TLSRecord::ApplicationDataType, false},  {5, 1, TLSRecord::ApplicationDataType, false},
                        {40, 300, TLSRecord::HandshakeType, false},     {16, 15, TLSRecord::ApplicationDataType, false}};
    for (const auto& [cipher, mac] : {std::pair{TLSCrypt::BulkCipherAlgorithm::aes128_gcm, HMACtype::HMACType::hmacsha256},
                                      std::pair{TLSCrypt::BulkCipherAlgorithm::aes256_gcm, HMACtype::HMACType::hmacsha384},
                                      std::pair{TLSCrypt::BulkCipherAlgorithm::chacha20_poly1305,
                                                HMACtype::HMACType::hmacsha256}}) {
        for (int ending = 0; ending < 3; ++ending) {  // good records, then: none, all padding, damaged tag
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 2;
            std::span<std::uint8_t> rbuf, wbuf;
            TLSRecord::RLState reader = TLSRecord::TLSRecordInit(sv[1], false, rbuf, nullptr);
            TLSRecord::RLState writer = TLSRecord::TLSRecordInit(sv[0], true, wbuf, nullptr);
            Bytes secret(TLS13KeySchedule::HashLength(mac));
            for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = std::uint8_t(i * 11 + 7);
            const Bytes known = secret;
            SecretMarks::Secret(secret.data(), secret.size());
            Expect(TLSRecord::SetCipher13(reader, false, cipher, mac, secret), "record13: reader keys");
            Expect(TLSRecord::SetCipher13(writer, true, cipher, mac, secret), "record13: writer keys");
            std::uint64_t seq = 0;
            std::vector<R13> cases(std::begin(good), std::end(good));
            if (ending == 1) cases.push_back({0, 20, 0, false});
            if (ending == 2) cases.push_back({30, 2, TLSRecord::ApplicationDataType, true});
            for (const R13& c : cases) {
                Bytes data(c.len);
                for (std::size_t i = 0; i < c.len; ++i) data[i] = std::uint8_t('a' + i % 26);
                if (c.len >= 16 && c.len < 20) std::fill(data.end() - 4, data.end(), 0);  // zeros before the type
                Bytes rec = Record13(cipher, mac, known, seq++, c.type, data, c.pad);
                if (c.damaged) rec.back() ^= 1;
                const bool want = c.type != 0 && !c.damaged;
                Expect(::write(sv[0], rec.data(), rec.size()) == static_cast<ssize_t>(rec.size()), "record13: send");
                TLSRecord::TextType t;
                bool lost = false;
                bool ok = TLSRecord::GetFragment(reader, nullptr, t, lost);
                SecretMarks::Public(&ok, sizeof ok);
                SecretMarks::Public(&t.length, sizeof t.length);
                SecretMarks::Public(&t.contenttype, sizeof t.contenttype);
                if (ok) SecretMarks::Public(t.fragment, t.length);
                Expect(ok == want, "record13: verdict for length " + std::to_string(c.len) + ", padding " +
                                       std::to_string(c.pad));
                if (ok)
                    Expect(t.contenttype == c.type && t.length == c.len && std::memcmp(t.fragment, data.data(), c.len) == 0,
                           "record13: record");
                TLSRecord::DiscardFragment(reader, t);
            }
            if (ending == 0) {
                // Our own sealing: secret text out, opened again under the secret keys.
                Bytes text(300);
                for (std::size_t i = 0; i < text.size(); ++i) text[i] = std::uint8_t(i * 5 + 1);
                const Bytes plain = text;
                TLSRecord::SetSequenceNumber(writer, TLSRecord::Direction::out, seq);
                SecretMarks::Secret(text.data(), text.size());
                Expect(TLSRecord::PutFragment(writer, nullptr, TLSRecord::ApplicationDataType, text), "record13: seal");
                TLSRecord::TextType t;
                bool lost = false;
                bool ok = TLSRecord::GetFragment(reader, nullptr, t, lost);
                SecretMarks::Public(&ok, sizeof ok);
                SecretMarks::Public(&t.length, sizeof t.length);
                SecretMarks::Public(&t.contenttype, sizeof t.contenttype);
                if (ok) SecretMarks::Public(t.fragment, t.length);
                Expect(ok && t.length == plain.size() && std::memcmp(t.fragment, plain.data(), plain.size()) == 0,
                       "record13: own record");
                TLSRecord::DiscardFragment(reader, t);
            }
            TLSRecord::TLSRecordClose(reader);
            TLSRecord::TLSRecordClose(writer);
            ::close(sv[0]);
            ::close(sv[1]);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    BigNum::Init();
    const std::string which = argc > 1 ? argv[1] : "";
    int rc = 2;
    if (which == "exponent") rc = CaseExponent();
    else if (which == "rsa") rc = CaseRsa();
    else if (which == "ecdh") rc = CaseEcdh();
    else if (which == "ecdsa") rc = CaseEcdsa();
    else if (which == "cbc") rc = CaseCbc();
    else if (which == "cbcpad") rc = CaseCbcPadding();
    else if (which == "aeskey") rc = CaseAesKey();
    else if (which == "gcmtag") rc = CaseGcmTag();
    else if (which == "poly1305") rc = CasePoly1305();
    else if (which == "x25519") rc = CaseX25519();
    else if (which == "keysched13") rc = CaseKeySchedule13();
    else if (which == "record13") rc = CaseRecord13();
    else std::fprintf(stderr, "usage: consttime_check exponent|rsa|ecdh|cbcpad|cbc|aeskey|gcmtag|poly1305|x25519|keysched13|record13\n");
    if (rc == 0 && failures != 0) rc = 1;
    std::printf("%s: %s%s\n", which.c_str(), rc == 0 ? "results right" : "FAILED",
                SecretMarks::UnderValgrind() ? " (under memcheck)" : " (not under valgrind: results only)");
    return rc;
}
