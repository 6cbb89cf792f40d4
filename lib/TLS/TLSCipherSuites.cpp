// The cipher-suite table and the cutting of key blocks.
#include "TLSCipherSuites.h"

#include "CryptCpu.h"

namespace TLSCipherSuites {

namespace {

using KX = TLSKeyExchange::KeyExchangeAlgorithm;
using BC = TLSCrypt::BulkCipherAlgorithm;
using MT = HMACtype::HMACType;


// One table entry: the record handed out by Properties, and the suite's name as a view of a string
// literal, so both stay valid for the whole run.
struct Row {
    PropertyRecord p;
    std::string_view name;
};

// The position of a row is the numeric value of its CipherSuite enumerator, so the rows must stay
// in the enum's order; a row out of place would give one suite the code, cipher and name of
// another. Row 0 doubles as the "no suite" answer and must stay unsupported. For the GCM and
// ChaCha20 rows the last column names the hash that PRFOf picks from, as the record layer runs no
// separate MAC for them.
constexpr Row kSuites[SuiteCount] = {
    {{false, 0x00, 0x00, KX::nullkeyx, BC::nocipher, MT::nullhmac}, "TLS_NULL_WITH_NULL_NULL"},
    {{false, 0x00, 0x01, KX::RSA, BC::nocipher, MT::hmacmd5}, "TLS_RSA_WITH_NULL_MD5"},
    {{false, 0x00, 0x02, KX::RSA, BC::nocipher, MT::hmacsha1}, "TLS_RSA_WITH_NULL_SHA"},
    {{false, 0x00, 0x3B, KX::RSA, BC::nocipher, MT::hmacsha256}, "TLS_RSA_WITH_NULL_SHA256"},
    {{true, 0x00, 0x04, KX::RSA, BC::rc4_128, MT::hmacmd5}, "TLS_RSA_WITH_RC4_128_MD5"},
    {{true, 0x00, 0x05, KX::RSA, BC::rc4_128, MT::hmacsha1}, "TLS_RSA_WITH_RC4_128_SHA"},
    {{true, 0x00, 0x0A, KX::RSA, BC::tripledes_cbc, MT::hmacsha1}, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
    {{true, 0x00, 0x2F, KX::RSA, BC::aes128_cbc, MT::hmacsha1}, "TLS_RSA_WITH_AES_128_CBC_SHA"},
    {{true, 0x00, 0x35, KX::RSA, BC::aes256_cbc, MT::hmacsha1}, "TLS_RSA_WITH_AES_256_CBC_SHA"},
    {{true, 0x00, 0x3C, KX::RSA, BC::aes128_cbc, MT::hmacsha256}, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
    {{true, 0x00, 0x3D, KX::RSA, BC::aes256_cbc, MT::hmacsha256}, "TLS_RSA_WITH_AES_256_CBC_SHA256"},
    {{true, 0x00, 0x6D, KX::DH_anon, BC::aes256_cbc, MT::hmacsha256}, "TLS_DH_anon_WITH_AES_256_CBC_SHA256"},
    {{true, 0x00, 0x16, KX::DHE_RSA, BC::tripledes_cbc, MT::hmacsha1}, "TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA"},
    {{true, 0x00, 0x33, KX::DHE_RSA, BC::aes128_cbc, MT::hmacsha1}, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA"},
    {{true, 0x00, 0x39, KX::DHE_RSA, BC::aes256_cbc, MT::hmacsha1}, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA"},
    {{true, 0x00, 0x67, KX::DHE_RSA, BC::aes128_cbc, MT::hmacsha256}, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256"},
    {{true, 0x00, 0x6B, KX::DHE_RSA, BC::aes256_cbc, MT::hmacsha256}, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256"},
    {{true, 0xC0, 0x15, KX::ECDH_anon, BC::nocipher, MT::hmacsha1}, "TLS_ECDH_anon_WITH_NULL_SHA"},
    {{true, 0xC0, 0x17, KX::ECDH_anon, BC::tripledes_cbc, MT::hmacsha1}, "TLS_ECDH_anon_WITH_3DES_EDE_CBC_SHA"},
    {{true, 0xC0, 0x18, KX::ECDH_anon, BC::aes128_cbc, MT::hmacsha1}, "TLS_ECDH_anon_WITH_AES_128_CBC_SHA"},
    {{true, 0xC0, 0x19, KX::ECDH_anon, BC::aes256_cbc, MT::hmacsha1}, "TLS_ECDH_anon_WITH_AES_256_CBC_SHA"},
    {{true, 0xC0, 0x10, KX::ECDHE_RSA, BC::nocipher, MT::hmacsha1}, "TLS_ECDHE_RSA_WITH_NULL_SHA"},
    {{true, 0xC0, 0x12, KX::ECDHE_RSA, BC::tripledes_cbc, MT::hmacsha1}, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
    {{true, 0xC0, 0x13, KX::ECDHE_RSA, BC::aes128_cbc, MT::hmacsha1}, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {{true, 0xC0, 0x14, KX::ECDHE_RSA, BC::aes256_cbc, MT::hmacsha1}, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {{true, 0x00, 0x9C, KX::RSA, BC::aes128_gcm, MT::hmacsha256}, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
    {{true, 0x00, 0x9D, KX::RSA, BC::aes256_gcm, MT::hmacsha384}, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
    {{true, 0x00, 0x9E, KX::DHE_RSA, BC::aes128_gcm, MT::hmacsha256}, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"},
    {{true, 0x00, 0x9F, KX::DHE_RSA, BC::aes256_gcm, MT::hmacsha384}, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384"},
    {{true, 0xC0, 0x2B, KX::ECDHE_ECDSA, BC::aes128_gcm, MT::hmacsha256}, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {{true, 0xC0, 0x2C, KX::ECDHE_ECDSA, BC::aes256_gcm, MT::hmacsha384}, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {{true, 0xC0, 0x2F, KX::ECDHE_RSA, BC::aes128_gcm, MT::hmacsha256}, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {{true, 0xC0, 0x30, KX::ECDHE_RSA, BC::aes256_gcm, MT::hmacsha384}, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {{true, 0xCC, 0xA8, KX::ECDHE_RSA, BC::chacha20_poly1305, MT::hmacsha256},
     "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {{true, 0xCC, 0xA9, KX::ECDHE_ECDSA, BC::chacha20_poly1305, MT::hmacsha256},
     "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {{true, 0xCC, 0xAA, KX::DHE_RSA, BC::chacha20_poly1305, MT::hmacsha256},
     "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {{true, 0xC0, 0x23, KX::ECDHE_ECDSA, BC::aes128_cbc, MT::hmacsha256}, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
    {{true, 0xC0, 0x24, KX::ECDHE_ECDSA, BC::aes256_cbc, MT::hmacsha384}, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"},
    {{true, 0xC0, 0x27, KX::ECDHE_RSA, BC::aes128_cbc, MT::hmacsha256}, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
    {{true, 0xC0, 0x28, KX::ECDHE_RSA, BC::aes256_cbc, MT::hmacsha384}, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
};

// Falls back to row 0 for a value outside the table, so the lookups built on it need no range
// check of their own: such a value reads as unsupported, without cipher or MAC, and with code 00
// 00.
const Row& RowOf(CipherSuite s) noexcept {
    const auto i = static_cast<std::size_t>(s);
    return i < SuiteCount ? kSuites[i] : kSuites[0];
}

}  // namespace

const PropertyRecord& Properties(CipherSuite s) noexcept { return RowOf(s).p; }

// The view refers to static storage, so the caller may keep it without copying.
std::string_view NameOfSuite(CipherSuite s) noexcept { return RowOf(s).name; }

void NameOfSuite(CipherSuite s, std::string& name) { name = std::string(RowOf(s).name); }

// Linear search by the two wire bytes; the codes in the table are distinct, so at most one row
// matches. C0 2F, for instance, gives TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256. Row 0 is skipped
// because it is also the result for an unknown code. A match says nothing about support;
// AcceptCipherSuite adds that test.
CipherSuite CodeToCipherSuite(std::uint8_t code1, std::uint8_t code2) noexcept {
    for (std::size_t i = 1; i < SuiteCount; ++i)
        if (kSuites[i].p.code1 == code1 && kSuites[i].p.code2 == code2) return static_cast<CipherSuite>(i);
    return CipherSuite::TLS_NULL_WITH_NULL_NULL;
}

void CipherSuiteToCode(CipherSuite s, std::uint8_t& code1, std::uint8_t& code2) noexcept {
    code1 = RowOf(s).p.code1;
    code2 = RowOf(s).p.code2;
}

bool SuiteEnabled(CipherSuite suite) noexcept { return RowOf(suite).p.supported; }

// Unknown and known but disabled codes give the same null suite: 00 3B is in the table but not
// supported, so it is turned down just like a code that has no row.
CipherSuite AcceptCipherSuite(std::uint8_t code1, std::uint8_t code2) noexcept {
    const CipherSuite s = CodeToCipherSuite(code1, code2);
    return SuiteEnabled(s) ? s : CipherSuite::TLS_NULL_WITH_NULL_NULL;
}

// The anonymous exchanges are named here on their own because they send key exchange parameters
// without a signature, so a test for signed exchanges alone does not describe them.
bool ServerKeyExchangeNeeded(CipherSuite cs) noexcept {
    const KX k = RowOf(cs).p.keyx;
    return k == KX::DH_anon || k == KX::ECDH_anon || TLSKeyExchange::IsSignedKX(k);
}

TLSKeyExchange::KeyExchangeAlgorithm ChosenKX(CipherSuite cs) noexcept { return RowOf(cs).p.keyx; }

// The MAC key is as long as the hash output. The default of 0 also serves nullhmac, which is how
// AEAD suites come to take no MAC keys from the key block.
std::size_t MacKeyLength(HMACtype::HMACType mac) noexcept {
    switch (mac) {
        case MT::hmacmd5: return 16;
        case MT::hmacsha1: return 20;
        case MT::hmacsha256: return 32;
        case MT::hmacsha384: return 48;
        default: return 0;
    }
}

// Decided by the cipher, not by the MAC column, which is filled in for AEAD suites too.
bool IsAEAD(CipherSuite cs) noexcept {
    return TLSCrypt::TypeOfCipher(RowOf(cs).p.cipher) == TLSCrypt::CipherType::AEADcipher;
}

// Reads the table's MAC column and not RecordMac, which is nullhmac for AEAD suites and would lose
// the SHA-384 of the AES-256-GCM ones. Suites with an MD5 or SHA-1 MAC still use the SHA-256 PRF.
TLSPRF::PRFAlgorithm PRFOf(CipherSuite cs) noexcept {
    return RowOf(cs).p.mac == MT::hmacsha384 ? TLSPRF::PRFAlgorithm::tls_prf_384 : TLSPRF::PRFAlgorithm::tls_prf_sha256;
}

namespace {
// The MAC the record layer runs: none for AEAD suites.
MT RecordMac(CipherSuite cs) noexcept { return IsAEAD(cs) ? MT::nullhmac : RowOf(cs).p.mac; }
}  // namespace

// Both directions need a MAC key, a cipher key and a fixed IV, hence the factor 2. With a 16-byte
// key, a 4-byte fixed IV and no MAC key, as for AES-128-GCM, that is 2 * (16 + 0 + 4) = 40 bytes.
// Commit cuts the block by the same lengths, so the two must change together.
std::uint32_t KeyBlockSize(CipherSuite cs) noexcept {
    const PropertyRecord& p = RowOf(cs).p;
    return static_cast<std::uint32_t>(
        2 * (TLSCrypt::KeyLength(p.cipher) + MacKeyLength(RecordMac(cs)) + TLSCrypt::FixedIVLength(p.cipher)));
}

// Fills out in table order, not by preference, and returns how many entries were written; those
// beyond are left untouched.
std::size_t SupportedSuites(std::span<CipherSuite, SuiteCount> out) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < SuiteCount; ++i)
        if (kSuites[i].p.supported) out[n++] = static_cast<CipherSuite>(i);
    return n;
}

std::size_t PreferenceOrder(std::span<CipherSuite, SuiteCount> out) noexcept {
    using CS = CipherSuite;
    // Forward secrecy first, then the stronger cipher and MAC; RC4 (RFC
    // 7465), suites without authentication and those without a cipher last.
    // AES-GCM is the faster AEAD with AES instructions, ChaCha20-Poly1305 without them.
    static constexpr CS kGcmFirst[] = {
        CS::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, CS::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
        CS::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, CS::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
        CS::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, CS::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
        CS::TLS_DHE_RSA_WITH_AES_256_GCM_SHA384, CS::TLS_DHE_RSA_WITH_AES_128_GCM_SHA256,
        CS::TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    };
    // The same nine suites as in kGcmFirst, reordered; a suite added to one list belongs in the
    // other too, or it would be offered on some processors only. The DHE suites come last in both.
    static constexpr CS kChaChaFirst[] = {
        CS::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, CS::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
        CS::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, CS::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
        CS::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, CS::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
        CS::TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256, CS::TLS_DHE_RSA_WITH_AES_256_GCM_SHA384,
        CS::TLS_DHE_RSA_WITH_AES_128_GCM_SHA256,
    };
    // Follows either AEAD list and shares no suite with them, so nothing appears twice in the
    // result. A newly supported suite must be entered in one of these lists by hand, otherwise
    // SupportedSuites reports it but PreferenceOrder does not.
    static constexpr CS kOrder[] = {
        CS::TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384, CS::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384,
        CS::TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256, CS::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256,
        CS::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA,    CS::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,
        CS::TLS_DHE_RSA_WITH_AES_256_CBC_SHA256,   CS::TLS_DHE_RSA_WITH_AES_128_CBC_SHA256,
        CS::TLS_DHE_RSA_WITH_AES_256_CBC_SHA,      CS::TLS_DHE_RSA_WITH_AES_128_CBC_SHA,
        CS::TLS_RSA_WITH_AES_256_GCM_SHA384,       CS::TLS_RSA_WITH_AES_128_GCM_SHA256,
        CS::TLS_RSA_WITH_AES_256_CBC_SHA256,       CS::TLS_RSA_WITH_AES_128_CBC_SHA256,
        CS::TLS_RSA_WITH_AES_256_CBC_SHA,          CS::TLS_RSA_WITH_AES_128_CBC_SHA,
        CS::TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA,   CS::TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA,
        CS::TLS_RSA_WITH_3DES_EDE_CBC_SHA,         CS::TLS_RSA_WITH_RC4_128_SHA,
        CS::TLS_RSA_WITH_RC4_128_MD5,              CS::TLS_ECDH_anon_WITH_AES_256_CBC_SHA,
        CS::TLS_ECDH_anon_WITH_AES_128_CBC_SHA,    CS::TLS_DH_anon_WITH_AES_256_CBC_SHA256,
        CS::TLS_ECDH_anon_WITH_3DES_EDE_CBC_SHA,   CS::TLS_ECDHE_RSA_WITH_NULL_SHA,
        CS::TLS_ECDH_anon_WITH_NULL_SHA,
    };
    // The nine AEAD suites and the 27 of kOrder are distinct table rows, so n cannot pass
    // SuiteCount. SuiteEnabled drops a listed suite once its table flag is cleared.
    std::size_t n = 0;
    for (CS s : CryptCpu::UseAesNi() ? std::span<const CS>(kGcmFirst) : std::span<const CS>(kChaChaFirst))
        if (SuiteEnabled(s)) out[n++] = s;
    for (CS s : kOrder)
        if (SuiteEnabled(s)) out[n++] = s;
    return n;
}

bool IsRC4(CipherSuite s) noexcept { return RowOf(s).p.cipher == BC::rc4_128; }

// Cuts one direction's keys out of the key block and hands them to the record layer, whose result
// it returns. The block holds client MAC key, server MAC key, client key, server key, client IV,
// server IV, in that order.
bool Commit(const TLSRecord::RLState& sess, CipherSuite cs, bool server_write, bool truncate_MAC,
            std::span<const std::uint8_t> key_block) {
    const PropertyRecord& p = RowOf(cs).p;
    const MT mac = RecordMac(cs);
    const std::size_t m = MacKeyLength(mac);
    const std::size_t k = TLSCrypt::KeyLength(p.cipher);
    const std::size_t v = TLSCrypt::FixedIVLength(p.cipher);
    // subspan does not check its bounds, so a short block must be refused before the cuts below. A
    // longer one is accepted and its tail ignored.
    if (key_block.size() < 2 * (m + k + v)) return false;
    // Index of the half to take from each pair. With m = 20 and k = 16, the server's MAC key
    // starts at 20 and its cipher key at 2 * 20 + 16 = 56; the client's start at 0 and 40.
    const std::size_t side = server_write ? 1 : 0;
    const auto macKey = key_block.subspan(side * m, m);
    const auto cryptKey = key_block.subspan(2 * m + side * k, k);
    const auto iv = key_block.subspan(2 * m + 2 * k + side * v, v);
    return TLSRecord::SetCipher(sess, server_write, truncate_MAC, p.cipher, mac, macKey, cryptKey, iv);
}

bool DisableRestoreSession() noexcept { return false; }

}  // namespace TLSCipherSuites
