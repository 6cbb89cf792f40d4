// Small shared helpers of the crypt library: byte-order loads and stores, and
// owning handles whose records are wiped before their memory is released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Wipe.h"

namespace CryptUtil {

// Deleter of every context handle: records may hold keys or message state,
// so they are cleared before the memory goes back to the heap.
template <typename T>
struct WipeDelete {
    void operator()(T* p) const noexcept {
        if (p == nullptr) return;
        platform::SecureWipe(p, sizeof(T));
        std::default_delete<T>{}(p);
    }
};

template <typename T>
using WipedPtr = std::unique_ptr<T, WipeDelete<T>>;

template <typename T>
WipedPtr<T> MakeWiped() {
    return WipedPtr<T>(new T());
}

inline std::uint32_t LoadBE32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline std::uint64_t LoadBE64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline std::uint32_t LoadLE32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void StoreBE32(std::uint8_t* p, std::uint32_t v) noexcept {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline void StoreBE64(std::uint8_t* p, std::uint64_t v) noexcept {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}
inline void StoreLE32(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }
inline void StoreLE64(std::uint8_t* p, std::uint64_t v) noexcept { std::memcpy(p, &v, 8); }

inline constexpr std::uint32_t Rotl32(std::uint32_t x, int n) noexcept {
    return (x << n) | (x >> (32 - n));
}
inline constexpr std::uint32_t Rotr32(std::uint32_t x, int n) noexcept {
    return (x >> n) | (x << (32 - n));
}
inline constexpr std::uint64_t Rotr64(std::uint64_t x, int n) noexcept {
    return (x >> n) | (x << (64 - n));
}

}  // namespace CryptUtil
