// Choice between the processor's cryptographic instructions and the portable
// code, made at run time; tests can force the portable path. The detection
// itself and the switch are CpuFeatures' (shared with the big-number code).
#pragma once
#include "CpuFeatures.h"

namespace CryptCpu {

// SHA extensions (with SSSE3/SSE4.1) usable, and not forced off.
bool UseShaNi() noexcept;
// AES-NI (with SSE4.1) usable, and not forced off.
bool UseAesNi() noexcept;

// BMI2 usable (the portable SHA-512 compiled for it), and not forced off.
bool UseBmi2() noexcept;

// What the processor offers, whatever ForcePortable says.
bool HasShaNi() noexcept;
bool HasAesNi() noexcept;
bool HasBmi2() noexcept;

// Test hook: while on, every primitive takes its portable path. Affects
// contexts opened afterwards (AES picks its path when opened) and every
// later hash update. The same switch as CpuFeatures::ForcePortable.
void ForcePortable(bool on) noexcept;

}  // namespace CryptCpu
