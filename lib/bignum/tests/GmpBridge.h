// Test bridge between BigNum numbers and GMP integers, and random operands of many shapes.
#pragma once
#include <gmp.h>

#include <cstdint>
#include <string>

#include "BigNum.h"

namespace gmpbridge {

// RAII wrapper so that tests cannot leak GMP values.
class Mpz {
public:
    Mpz() { mpz_init(v_); }
    explicit Mpz(long x) { mpz_init_set_si(v_, x); }
    explicit Mpz(const char* text, int base = 10) { mpz_init_set_str(v_, text, base); }
    Mpz(const Mpz& o) { mpz_init_set(v_, o.v_); }
    Mpz& operator=(const Mpz& o) {
        mpz_set(v_, o.v_);
        return *this;
    }
    ~Mpz() { mpz_clear(v_); }
    mpz_ptr get() { return v_; }
    mpz_srcptr get() const { return v_; }
    operator mpz_ptr() { return v_; }
    operator mpz_srcptr() const { return v_; }
    std::string Hex() const;

private:
    mpz_t v_;
};

BigNum::BN FromMpz(mpz_srcptr z);
Mpz ToMpz(const BigNum::BN& a);
// The value of a ignoring its sign flag.
Mpz MagToMpz(const BigNum::BN& a);

// Operand generator: uniform bits, long runs of ones and zeros (the hard cases of long
// division), powers of two and their neighbours, single digits.
class Operands {
public:
    explicit Operands(unsigned long seed);
    ~Operands();
    Operands(const Operands&) = delete;
    Operands& operator=(const Operands&) = delete;
    // A value of at most maxBits bits (0 gives zero), shape and size chosen at random.
    Mpz Next(unsigned long maxBits, bool allowNegative);
    unsigned long Below(unsigned long n);
    __gmp_randstate_struct* State() { return st_; }

private:
    gmp_randstate_t st_;
};

// Seed for a test run: KELVOR_TEST_SEED when set, else from the clock.
unsigned long TestSeed();

}  // namespace gmpbridge
