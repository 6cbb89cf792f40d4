// Tests that preload a shim into a program (fault injection) run it before the
// sanitizer's runtime under AddressSanitizer, which the runtime refuses unless
// told that the order is intended.
#pragma once
#include <cstdlib>
#include <string>

namespace kelvortest {

// Adds verify_asan_link_order=0 to ASAN_OPTIONS of this process and so of its children.
inline void LetThePreloadGoFirst() {
    const char* old = std::getenv("ASAN_OPTIONS");
    std::string o = old ? old : "";
    if (o.find("verify_asan_link_order") != std::string::npos) return;
    o += o.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    ::setenv("ASAN_OPTIONS", o.c_str(), 1);
}

}  // namespace kelvortest
