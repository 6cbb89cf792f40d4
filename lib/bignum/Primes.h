// Random probable primes for RSA keys: trial division, Miller–Rabin with random bases and an
// optional strong probable-prime test to base 2. Candidates and bases come from the OS.
#pragma once
#include <cstdint>

#include "BigNum.h"

namespace Primes {

// A random probable prime of n digits whose top digit lies within mask and has mask's top bit
// set: 32*(n-1) + bits(mask) bits exactly. Null when that size is 11 bits or less (no such
// candidate can pass the trial division) or mask is 0.
BigNum::BN RandomPrime(std::uint32_t n, std::uint32_t mask, bool fast);

// nrounds Miller–Rabin rounds with bases drawn uniformly from 2 .. a-2; false means a is
// certainly composite. Values below 5 are answered directly.
bool RabinMiller(const BigNum::BN& a, std::uint32_t nrounds);

// The steps of the search, exposed for tests.
bool ProbablePrime(const BigNum::BN& a, bool fast);
// False for even values and for any value divisible by one of the odd primes 3 .. 1223
// (those primes themselves included).
bool SimplePrimeTest(const BigNum::BN& a);
// Strong probable-prime test to base 2.
bool FermatPseudoprime(const BigNum::BN& b);
std::uint32_t ModularPowerCCC(std::uint32_t base, std::uint32_t exponent, std::uint32_t modulus);

}  // namespace Primes
