// Signed arbitrary-precision integers with 32-bit digits: the arithmetic under RSA, DH and EC.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Wipe.h"

namespace BigNum {

// Storage that is wiped before it goes back to the heap: any number may hold key material.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        platform::SecureWipe(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using DigitStore = std::vector<std::uint32_t, WipingAllocator<std::uint32_t>>;
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Sign and magnitude; val.size() is the number of digits in use (nwords), digit 0 least
// significant. Normal form: at least one digit, top digit non-zero unless the value is zero.
struct BNrecord {
    bool negative = false;
    DigitStore val;
};

// Owning handle; Discard (or going out of scope) wipes and frees the number.
using BN = std::unique_ptr<BNrecord>;

// Module start-up: seeds the deterministic generator (RandCard) from the time of day.
void Init();

// ---- creation and release -------------------------------------------------------------------
BN MakeBignum(std::int32_t n);
BN Zero();
BN CopyBN(const BN& a);
// Exactly n digits (top digit possibly zero), each from the operating system's generator.
BN Rand(std::uint32_t n);
void Discard(BN& a);

// ---- queries -----------------------------------------------------------------------------------
std::int32_t Sign(const BN& a);
bool IsZero(const BN& a);
bool IsOdd(const BN& a);
bool Eq(const BN& a, std::uint32_t n);
std::int32_t Cmp(const BN& a, const BN& b);
std::uint32_t LowWord(const BN& a);
std::uint32_t TopWord(const BN& a);
std::uint32_t Nwords(const BN& a);
std::uint32_t Nbits(const BN& a);
std::uint32_t NbytesNLZ(const BN& a);
std::uint32_t Nbytes(const BN& a);
std::uint32_t Digits(const BN& a);
std::int32_t Int(const BN& a);
bool SingleWord(const BN& a, std::uint32_t& val);
// |a| mod c; c = 0 gives 0.
std::uint32_t ModCardU(const BN& a, std::uint32_t c);

// ---- in-place changes ---------------------------------------------------------------------------
void Negate(const BN& a);
void SetLowBit(const BN& a);
bool HighBitSet(const BN& a, std::uint32_t mask);
void MaskTopWord(const BN& a, std::uint32_t mask);
void Incr(BN& a);
void Decr(BN& a);
void Add(BN& a, const BN& b);
void Sub(BN& a, const BN& b);
void Double(const BN& a);
void Halve(const BN& a);
void LSBN(BN& v, std::uint32_t n);
void RSBN(BN& v, std::uint32_t n);

// ---- new results ----------------------------------------------------------------------------
BN Sum(const BN& a, const BN& b);
BN Diff(const BN& a, const BN& b);
BN Prod(const BN& a, const BN& b);
BN ModU(const BN& a, const BN& b);
BN Mod(const BN& a, const BN& b);
void Divide(const BN& a, const BN& b, BN& q, BN& r);
// base^exponent mod modulus, signs ignored. Odd moduli: Montgomery arithmetic with a fixed
// window and a table read that touches every entry, so time does not depend on the exponent's
// value (only on its digit count). Even moduli take a plain path.
BN ModularPower(const BN& base, const BN& exponent, const BN& modulus);

// Extras beyond the classic interface.
// Two ModularPower results at once (the two halves of an RSA CRT); faster where the engine can
// run both together.
void ModularPowerPair(const BN& base1, const BN& exponent1, const BN& modulus1, const BN& base2,
                      const BN& exponent2, const BN& modulus2, BN& result1, BN& result2);
// Same result as ModularPower, faster for public exponents; time depends on the exponent.
BN ModularPowerPublic(const BN& base, const BN& exponent, const BN& modulus);
// a^-1 mod m (signs ignored) in 0..m-1; null when gcd(a, m) != 1 or m < 2.
BN ModInverse(const BN& a, const BN& m);
// gcd(|a|, |b|).
BN Gcd(const BN& a, const BN& b);

// ---- conversions ------------------------------------------------------------------------------
// n bytes from bindata[pos] as an unsigned big-endian number; zero when they run past the end.
BN BinToBN(std::span<const std::uint8_t> bindata, std::uint32_t pos, std::uint32_t n);
BN BytesBEtoBN(std::span<const std::uint8_t> bytes);
BN HexToBN(std::string_view str);
// Two's-complement big-endian (DER INTEGER contents); result is replaced; returns the count.
std::uint32_t BNtoBytes(const BN& v, std::vector<std::uint8_t>& result);
// Unsigned big-endian magnitude without leading zero bytes (zero is one 00 byte).
std::uint32_t BNtoBytesBE(const BN& num, std::vector<std::uint8_t>& bytes);
// Magnitude left-padded to n bytes; a longer magnitude is written whole.
void BNtoBytesExact(const BN& v, std::uint32_t n, std::vector<std::uint8_t>& result);
// Decimal text into buffer from pos; digits beyond the buffer are dropped; a NUL follows when
// there is room. pos counts the characters stored.
void ToDecimal(const BN& a, std::span<char> buffer, std::uint32_t& pos);
std::string ToDecimal(const BN& a);

}  // namespace BigNum
