// The cipher-suite table: codes, key exchange, cipher and MAC of every
// suite, which are offered, and how a key block is cut into keys.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "HMACtype.h"
#include "TLSCrypt.h"
#include "TLSKeyExchange.h"
#include "TLSPRF.h"
#include "TLSRecord.h"

namespace TLSCipherSuites {

enum class CipherSuite : std::uint8_t {
    TLS_NULL_WITH_NULL_NULL,
    TLS_RSA_WITH_NULL_MD5,
    TLS_RSA_WITH_NULL_SHA,
    TLS_RSA_WITH_NULL_SHA256,
    TLS_RSA_WITH_RC4_128_MD5,
    TLS_RSA_WITH_RC4_128_SHA,
    TLS_RSA_WITH_3DES_EDE_CBC_SHA,
    TLS_RSA_WITH_AES_128_CBC_SHA,
    TLS_RSA_WITH_AES_256_CBC_SHA,
    TLS_RSA_WITH_AES_128_CBC_SHA256,
    TLS_RSA_WITH_AES_256_CBC_SHA256,
    TLS_DH_anon_WITH_AES_256_CBC_SHA256,
    TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA,
    TLS_DHE_RSA_WITH_AES_128_CBC_SHA,
    TLS_DHE_RSA_WITH_AES_256_CBC_SHA,
    TLS_DHE_RSA_WITH_AES_128_CBC_SHA256,
    TLS_DHE_RSA_WITH_AES_256_CBC_SHA256,
    TLS_ECDH_anon_WITH_NULL_SHA,
    TLS_ECDH_anon_WITH_3DES_EDE_CBC_SHA,
    TLS_ECDH_anon_WITH_AES_128_CBC_SHA,
    TLS_ECDH_anon_WITH_AES_256_CBC_SHA,
    TLS_ECDHE_RSA_WITH_NULL_SHA,
    TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA,
    TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,
    TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA,
    TLS_RSA_WITH_AES_128_GCM_SHA256,
    TLS_RSA_WITH_AES_256_GCM_SHA384,
    TLS_DHE_RSA_WITH_AES_128_GCM_SHA256,
    TLS_DHE_RSA_WITH_AES_256_GCM_SHA384,
    TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256,
    TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384,
    TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256,
    TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384,
};

inline constexpr std::size_t SuiteCount = 40;

struct PropertyRecord {
    bool supported;
    std::uint8_t code1, code2;
    TLSKeyExchange::KeyExchangeAlgorithm keyx;
    TLSCrypt::BulkCipherAlgorithm cipher;
    // The record MAC; for AEAD suites, which have none, the hash of the PRF.
    HMACtype::HMACType mac;
};

// The table row of a suite (row 0 for a value outside the enumeration).
const PropertyRecord& Properties(CipherSuite s) noexcept;

std::string_view NameOfSuite(CipherSuite s) noexcept;
void NameOfSuite(CipherSuite s, std::string& name);

// The suite with that code among rows 1..SuiteCount-1; TLS_NULL_WITH_NULL_NULL if none.
CipherSuite CodeToCipherSuite(std::uint8_t code1, std::uint8_t code2) noexcept;
void CipherSuiteToCode(CipherSuite s, std::uint8_t& code1, std::uint8_t& code2) noexcept;
bool SuiteEnabled(CipherSuite suite) noexcept;
// The suite if it is supported, else TLS_NULL_WITH_NULL_NULL.
CipherSuite AcceptCipherSuite(std::uint8_t code1, std::uint8_t code2) noexcept;
// TRUE for DH_anon, DHE_RSA, ECDH_anon, ECDHE_RSA and ECDHE_ECDSA.
bool ServerKeyExchangeNeeded(CipherSuite cs) noexcept;
TLSKeyExchange::KeyExchangeAlgorithm ChosenKX(CipherSuite cs) noexcept;

// The PRF (and Finished hash) of the suite: SHA-384 for the *_SHA384 suites.
TLSPRF::PRFAlgorithm PRFOf(CipherSuite cs) noexcept;
bool IsAEAD(CipherSuite cs) noexcept;

// MAC key length for the key block: md5 16, sha1 20, sha256 32, sha384 48, else 0.
std::size_t MacKeyLength(HMACtype::HMACType mac) noexcept;

// 2 * (cipher key + MAC key + fixed IV) bytes.
std::uint32_t KeyBlockSize(CipherSuite cs) noexcept;

// The supported suites in table order.
// Returns the count written into out (at most SuiteCount).
std::size_t SupportedSuites(std::span<CipherSuite, SuiteCount> out) noexcept;

// The supported suites from the strongest to the weakest: the order in which
// a server chooses and a client offers. Forward-secret AEAD suites lead,
// AES-GCM before ChaCha20-Poly1305 where the processor has AES instructions
// and the other way round where not. Returns the count written.
std::size_t PreferenceOrder(std::span<CipherSuite, SuiteCount> out) noexcept;

// RC4 suites: forbidden by RFC 7465, used only where a caller names them.
bool IsRC4(CipherSuite s) noexcept;

// Cuts one direction's keys out of the key block in RFC 5246 order (client
// MAC, server MAC, client key, server key, client IV, server IV) and
// installs them with TLSRecord::SetCipher. FALSE when key_block is shorter
// than KeyBlockSize or the record layer refuses the keys.
bool Commit(const TLSRecord::RLState& sess, CipherSuite cs, bool server_write, bool truncate_MAC,
            std::span<const std::uint8_t> key_block);

// Always FALSE: session resumption stays allowed.
bool DisableRestoreSession() noexcept;

}  // namespace TLSCipherSuites
