// Park–Miller minimal standard generator, computed by Schrage's decomposition.
#include "RandCard.h"

#include <atomic>
#include <ctime>

namespace RandCard {

namespace {

constexpr std::int64_t kModulus = 2147483647;  // 2^31 - 1
constexpr std::int64_t kMultiplier = 16807;
constexpr std::int64_t kQ = 127773;  // kModulus div kMultiplier
constexpr std::int64_t kR = 2836;    // kModulus mod kMultiplier

// Process-wide, as before; atomic so that two threads drawing at once are not a data race.
std::atomic<std::uint32_t> gSeed{1};

// A seed that is a multiple of the modulus would make every later value 0.
std::uint32_t Usable(std::uint32_t s) {
    std::int64_t v = std::int64_t(s) % kModulus;
    return v == 0 ? 1u : std::uint32_t(v);
}

std::uint32_t Next(std::uint32_t seed) {
    std::int64_t s = Usable(seed);
    std::int64_t r = kMultiplier * (s % kQ) - kR * (s / kQ);
    if (r <= 0) r += kModulus;
    return std::uint32_t(r);
}

}  // namespace

void Init() { gSeed.store(1, std::memory_order_relaxed); }

void Randomize() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::uint32_t s = std::uint32_t((local.tm_hour * 24 + local.tm_min) * 60 + local.tm_sec);
    gSeed.store(Usable(s), std::memory_order_relaxed);
}

std::uint32_t RandCardinal() {
    std::uint32_t cur = gSeed.load(std::memory_order_relaxed);
    std::uint32_t next = Next(cur);
    while (!gSeed.compare_exchange_weak(cur, next, std::memory_order_relaxed)) next = Next(cur);
    return next;
}

std::int32_t RandInt(std::int32_t min, std::int32_t max) {
    if (min >= max) return min;
    // The span is computed in 64 bits: max - min + 1 overflows 32 bits for wide ranges.
    const std::int64_t span = std::int64_t(max) - std::int64_t(min) + 1;
    return std::int32_t(std::int64_t(min) + std::int64_t(RandCardinal()) % span);
}

void SetSeed(std::uint32_t seed) { gSeed.store(Usable(seed), std::memory_order_relaxed); }

std::uint32_t Seed() { return gSeed.load(std::memory_order_relaxed); }

}  // namespace RandCard
