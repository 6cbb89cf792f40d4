// Wiping of secret bytes that the compiler may not optimise away.
#pragma once
#include <cstddef>
#include <span>
#include <string.h>

namespace platform {

inline void SecureWipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) ::explicit_bzero(p, n);
}

template <typename T>
inline void SecureWipe(std::span<T> s) noexcept {
    SecureWipe(s.data(), s.size_bytes());
}

}  // namespace platform
