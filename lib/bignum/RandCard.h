// The deterministic Park–Miller generator (multiplier 16807, modulus 2^31-1). Tests seed it;
// nothing secret is ever drawn from it (secrets come from platform::RandomBytes).
#pragma once
#include <cstdint>

namespace RandCard {

// Module start-up: seed := 1.
void Init();

// seed := (hour*24 + minute)*60 + second of the local time of day (1 at midnight).
void Randomize();

// Advances the generator and returns the new seed, in 1 .. 2^31-2.
std::uint32_t RandCardinal();

// min + (RandCardinal() mod (max - min + 1)) when min < max; otherwise min.
std::int32_t RandInt(std::int32_t min, std::int32_t max);

// For tests: sets the seed (a value that would stay at zero forever becomes 1).
void SetSeed(std::uint32_t seed);
std::uint32_t Seed();

}  // namespace RandCard
