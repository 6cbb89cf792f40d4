// The MAC types shared with the TLS record layer and their hash functions.
#include "HMACtype.h"

namespace HMACtype {
namespace {

using HashAlgs::HashAlgorithm;

// Maps a MAC type code to its name, hash and length through one constant table. Find turns the
// code into a row, or null past the end, and the other functions build on it, so an unknown code
// ends as a harmless default instead of an out-of-range read.
struct TypeInfo {
    const char* name;
    HashAlgorithm hash;
    bool truncated96;
};

// Indexed by the enum's numeric value, so the rows must keep the order of HMACType: hmacsha256 is
// 5 and reads the sixth row.
constexpr TypeInfo kTypes[] = {
    {"nullhmac", HashAlgorithm::none, false},
    {"hmacmd5", HashAlgorithm::md5, false},
    {"hmacmd5_96", HashAlgorithm::md5, true},
    {"hmacsha1", HashAlgorithm::sha1, false},
    {"hmacsha1_96", HashAlgorithm::sha1, true},
    {"hmacsha256", HashAlgorithm::sha2_256, false},
    {"hmacsha256_96", HashAlgorithm::sha2_256, true},
    {"hmacsha384", HashAlgorithm::sha2_384, false},
    {"hmacsha384_96", HashAlgorithm::sha2_384, true},
    {"hmacsha512", HashAlgorithm::sha2_512, false},
    {"hmacsha512_96", HashAlgorithm::sha2_512, true},
    {"none", HashAlgorithm::none, false},
};

const TypeInfo* Find(HMACType mt) noexcept {
    auto i = static_cast<std::size_t>(mt);
    return i < sizeof kTypes / sizeof kTypes[0] ? &kTypes[i] : nullptr;
}

}  // namespace

void AppendHMACName(HMACType mt, std::string& message) {
    const TypeInfo* t = Find(mt);
    message += t ? t->name : "unknown";
}

HashAlgs::HashAlgorithm MACfunction(HMACType mt) noexcept {
    const TypeInfo* t = Find(mt);
    return t ? t->hash : HashAlgorithm::none;
}

std::size_t PadBlocksize(HMACType mt) noexcept { return HashAlgs::Blocksize(MACfunction(mt)); }

std::size_t MACLength(HMACType mt) noexcept {
    const TypeInfo* t = Find(mt);
    if (t == nullptr || t->hash == HashAlgorithm::none) return 0;
    // Truncation changes the length alone: hmacsha256_96 gives 12, hmacsha256 gives 32, both over
    // sha2_256.
    return t->truncated96 ? 12 : HashAlgs::HashLength(t->hash);
}

}  // namespace HMACtype
