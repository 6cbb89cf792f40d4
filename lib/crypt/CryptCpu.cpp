// Run-time detection of the processor's cryptographic instructions.
#include "CryptCpu.h"

#include <atomic>
#include <cpuid.h>

namespace CryptCpu {
namespace {

std::atomic<bool> forced{false};

struct Features {
    bool sha = false, aes = false, bmi2 = false;
};

// CPUID leaf 1 (ECX: SSSE3 bit 9, SSE4.1 bit 19, AES bit 25) and leaf 7
// (EBX: BMI2 bit 8, SHA bit 29). All use only the SSE registers, which every
// x86-64 system saves, so no check of the operating system is needed.
Features Detect() noexcept {
    Features f;
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    f.aes = (c & (1u << 25)) && sse41;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.sha = (b & (1u << 29)) && ssse3 && sse41;
        f.bmi2 = b & (1u << 8);
    }
    return f;
}

const Features& Get() noexcept {
    static const Features f = Detect();
    return f;
}

}  // namespace

bool HasShaNi() noexcept { return Get().sha; }
bool HasAesNi() noexcept { return Get().aes; }
bool HasBmi2() noexcept { return Get().bmi2; }

bool UseShaNi() noexcept { return !forced.load(std::memory_order_relaxed) && HasShaNi(); }
bool UseAesNi() noexcept { return !forced.load(std::memory_order_relaxed) && HasAesNi(); }
bool UseBmi2() noexcept { return !forced.load(std::memory_order_relaxed) && HasBmi2(); }

void ForcePortable(bool on) noexcept { forced.store(on, std::memory_order_relaxed); }

}  // namespace CryptCpu
