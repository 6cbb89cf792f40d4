// Marks for the constant-time check: under valgrind's memcheck, bytes marked secret count as
// undefined, so any branch or memory index that depends on them is reported. A value that
// is safe to reveal (a blinded result) is marked public again before ordinary code uses it.
// Outside valgrind the marks cost a few instructions; without valgrind's header, nothing.
#pragma once
#include <cstddef>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define KELVOR_HAVE_MEMCHECK 1
#endif
#endif

namespace SecretMarks {

inline void Secret(const void* p, std::size_t n) noexcept {
#if KELVOR_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#else
    (void)p, (void)n;
#endif
}

inline void Public(const void* p, std::size_t n) noexcept {
#if KELVOR_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
    (void)p, (void)n;
#endif
}

// TRUE when the program runs under valgrind (the check skips itself otherwise).
inline bool UnderValgrind() noexcept {
#if KELVOR_HAVE_MEMCHECK
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

}  // namespace SecretMarks
