// Run-time detection of the processor's optional instructions (CPUID, and XGETBV for the
// vector state the operating system saves).
#include "CpuFeatures.h"

#include <atomic>
#include <cpuid.h>
#include <cstdint>

namespace CpuFeatures {
namespace {

// Asks the processor once what it offers and answers lookups from the resulting bit mask. Detect
// builds the mask and Flags keeps it in a local static, which is initialised once even when
// threads race. Has reads the mask alone, while Use consults the two switches first, so they take
// effect at run time without altering it.
std::atomic<bool> forced{false};
std::atomic<bool> no512{false};

constexpr unsigned Bit(Feature f) { return 1u << static_cast<unsigned>(f); }

// xgetbv faults unless the system has enabled it, so the caller must have seen the OSXSAVE bit.
std::uint64_t Xcr0() noexcept {
    unsigned lo = 0, hi = 0;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t(hi) << 32) | lo;
}

unsigned Detect() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19), pclmul = c & (1u << 1);
    const bool aes = c & (1u << 25), osxsave = c & (1u << 27), avx = c & (1u << 28);
    // SSE state is saved by every x86-64 system; the wider registers only when XCR0 says so.
    const std::uint64_t xcr0 = osxsave ? Xcr0() : 0;
    // All bits of a mask must be set: 0x7 passes the first test, but 0x7 & 0xE6 is 0x6 and fails
    // the second.
    const bool ymmState = (xcr0 & 0x6) == 0x6, zmmState = (xcr0 & 0xE6) == 0xE6;
    unsigned f = 0;
    if (ssse3) f |= Bit(Feature::Ssse3);
    if (sse41) f |= Bit(Feature::Sse41);
    if (aes && sse41) f |= Bit(Feature::AesNi);
    if (pclmul && sse41) f |= Bit(Feature::Pclmul);
    // __cpuid_count does not check that the leaf exists, so older processors leave here with the
    // flags found so far.
    if (__get_cpuid_max(0, nullptr) < 7) return f;
    __cpuid_count(7, 0, a, b, c, d);
    const bool bmi2 = b & (1u << 8);
    if (bmi2) f |= Bit(Feature::Bmi2);
    if (bmi2 && (b & (1u << 19))) f |= Bit(Feature::Adx);
    if ((b & (1u << 29)) && ssse3 && sse41) f |= Bit(Feature::ShaNi);
    if (avx && ymmState && (b & (1u << 5))) f |= Bit(Feature::Avx2);
    const bool avx512 = avx && zmmState && (b & (1u << 16)) && (b & (1u << 31)) && (b & (1u << 30));
    // The extensions are nested so that none is reported without the base set.
    if (avx512) {
        f |= Bit(Feature::Avx512);
        if (b & (1u << 21)) f |= Bit(Feature::Avx512Ifma);
        if (c & (1u << 9)) f |= Bit(Feature::Vaes512);
        if (c & (1u << 10)) f |= Bit(Feature::Vpclmul512);
    }
    return f;
}

unsigned Flags() noexcept {
    static const unsigned f = Detect();
    return f;
}

}  // namespace

bool Has(Feature f) noexcept { return (Flags() & Bit(f)) != 0; }

bool Use(Feature f) noexcept {
    if (forced.load(std::memory_order_relaxed)) return false;
    const bool wide = f == Feature::Avx512 || f == Feature::Avx512Ifma || f == Feature::Vaes512 ||
                      f == Feature::Vpclmul512;
    if (wide && no512.load(std::memory_order_relaxed)) return false;
    return Has(f);
}

void ForcePortable(bool on) noexcept { forced.store(on, std::memory_order_relaxed); }

bool PortableForced() noexcept { return forced.load(std::memory_order_relaxed); }

void ForceNo512(bool on) noexcept { no512.store(on, std::memory_order_relaxed); }

bool No512Forced() noexcept { return no512.load(std::memory_order_relaxed); }

}  // namespace CpuFeatures
