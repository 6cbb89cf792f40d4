// The processor's optional instructions, detected once for every library, and the one test
// switch that makes every kernel take its portable path.
#pragma once

namespace CpuFeatures {

enum class Feature {
    Ssse3,
    Sse41,
    AesNi,      // with SSE4.1
    Pclmul,     // PCLMULQDQ, with SSE4.1
    ShaNi,      // with SSSE3 and SSE4.1
    Bmi2,
    Adx,        // with BMI2 (the carry chains use mulx beside adcx/adox)
    Avx2,       // and the operating system saves the YMM state
    Avx512,     // F, VL and BW, and the operating system saves the ZMM and mask state
    Avx512Ifma, // with Avx512
    Vaes512,    // VAES on 512-bit vectors, with Avx512
    Vpclmul512, // VPCLMULQDQ on 512-bit vectors, with Avx512
};

// What the processor (and operating system) offers, whatever ForcePortable says.
bool Has(Feature f) noexcept;

// Has(f), unless ForcePortable is on.
bool Use(Feature f) noexcept;

// Test hook: while on, Use answers false for everything. Code that picks its path when a
// context is opened keeps the path it picked.
void ForcePortable(bool on) noexcept;
bool PortableForced() noexcept;

// Test and benchmark hook: while on, Use answers false for the 512-bit vector features
// (Avx512, Avx512Ifma, Vaes512, Vpclmul512), so that the AVX2 kernels run on processors
// that have more. The same rule as ForcePortable for contexts already open.
void ForceNo512(bool on) noexcept;
bool No512Forced() noexcept;

}  // namespace CpuFeatures
