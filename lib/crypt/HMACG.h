// HMAC (RFC 2104) over any hash of HashAlgs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "AES.h"

#include "HMACtype.h"

namespace HMACG {

using HMACtype::HMACType;

struct HMACRecord;
struct HMACDelete {
    void operator()(HMACRecord* p) const noexcept;
};
// Holds keyed state; wiped when released.
using HMAC_context = std::unique_ptr<HMACRecord, HMACDelete>;

// Null for nullhmac, none and codes outside the table.
HMAC_context HMAC_Init(HMACType variant, std::span<const std::uint8_t> key);
// A null context is ignored.
void HMAC_Update(const HMAC_context& ctx, std::span<const std::uint8_t> text);
// Writes the first min(Digest.size(), MACLength) bytes of the MAC and frees
// the context; returns the count written. A null context leaves Digest
// untouched and returns 0. A shorter Digest truncates the MAC (RFC 2104 §5).
std::size_t HMAC_Final(HMAC_context& ctx, std::span<std::uint8_t> Digest);

// HMAC_Init, one HMAC_Update, HMAC_Final.
std::size_t ComputeHMac(HMACType mt, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> data, std::span<std::uint8_t> outdata);

// HMAC of head || text.first(len), where len is secret and lies in [minLen, text.size()]
// (a CBC record whose padding decides where the data ends). Work and memory accesses depend
// only on head.size(), minLen, text.size() and the key length: every block that could be the
// last one of the inner hash is hashed, and the right inner digest taken with masks. Writes
// the first min(mac.size(), MACLength) bytes (a len outside its range gives a MAC that matches
// nothing). FALSE, with nothing written, for MAC types other than the SHA-1, SHA-256 and
// SHA-384 ones, or when minLen exceeds text.size().
bool HMAC_ConstTime(HMACType mt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> head,
                    std::span<const std::uint8_t> text, std::size_t len, std::size_t minLen,
                    std::span<std::uint8_t> mac);

// HMAC (SHA-256 or SHA-1 types) of head || text written to mac (the first
// min(mac.size(), MACLength) bytes), and on the same pass the CBC encryption
// of text's whole 16-byte blocks into out, continuing aes's chain; the
// caller enciphers the rest of the record (text's last partial block, MAC,
// padding) through aes. For MAC-then-encrypt records: the hash reads every
// byte before the cipher writes over it, so out may be text itself. Returns
// the number of bytes enciphered, text.size() rounded down to 16; nothing is
// done and nothing is returned for other MAC types, unless
// AES::CanEncryptWithHash(aes) holds, or when out is short or overlaps text
// other than exactly.
std::optional<std::size_t> HMAC_EncryptCBC(HMACType mt, std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> head, std::span<const std::uint8_t> text,
                                           const AES::AEScontext& aes, std::span<std::uint8_t> out,
                                           std::span<std::uint8_t> mac);

}  // namespace HMACG
