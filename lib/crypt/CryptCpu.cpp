// The crypt library's names for the shared feature detection.
#include "CryptCpu.h"

namespace CryptCpu {

using CpuFeatures::Feature;

// Each function forwards straight to CpuFeatures and caches nothing here, so every call asks it
// afresh and the two namespaces cannot disagree about a feature or the forced-portable switch.
bool HasShaNi() noexcept { return CpuFeatures::Has(Feature::ShaNi); }
bool HasAesNi() noexcept { return CpuFeatures::Has(Feature::AesNi); }
bool HasBmi2() noexcept { return CpuFeatures::Has(Feature::Bmi2); }

bool UseShaNi() noexcept { return CpuFeatures::Use(Feature::ShaNi); }
bool UseAesNi() noexcept { return CpuFeatures::Use(Feature::AesNi); }
bool UseBmi2() noexcept { return CpuFeatures::Use(Feature::Bmi2); }

void ForcePortable(bool on) noexcept { CpuFeatures::ForcePortable(on); }

}  // namespace CryptCpu
