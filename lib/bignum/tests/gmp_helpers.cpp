// Conversions between BigNum and GMP for the differential tests.
#include <chrono>
#include <cstdlib>
#include <vector>

#include "GmpBridge.h"

namespace gmpbridge {

// mpz_get_str allocates the text with GMP's own allocator, so it must be released by the matching
// free function, which also wants the size including the terminating zero.
std::string Mpz::Hex() const {
    char* s = mpz_get_str(nullptr, 16, v_);
    std::string out(s);
    void (*freefn)(void*, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freefn);
    freefn(s, out.size() + 1);
    return out;
}

BigNum::BN FromMpz(mpz_srcptr z) {
    size_t count = 0;
    // Bits are rounded up to bytes with one spare: 9 bits give 2 + 1 = 3. For zero GMP reports one
    // digit, so the buffer is never empty.
    std::vector<std::uint8_t> bytes((mpz_sizeinbase(z, 2) + 7) / 8 + 1);
    // The export is most significant byte first and ignores the sign, which is put back below.
    // Zero exports no bytes, so the vector becomes empty.
    mpz_export(bytes.data(), &count, 1, 1, 1, 0, z);
    bytes.resize(count);
    BigNum::BN r = BigNum::BytesBEtoBN(bytes);
    if (mpz_sgn(z) < 0) BigNum::Negate(r);
    return r;
}

Mpz MagToMpz(const BigNum::BN& a) {
    Mpz z;
    // Words go in least significant first, in native byte order. Leading zero digits add nothing,
    // so the number need not be normalised.
    mpz_import(z, a->val.size(), -1, sizeof(std::uint32_t), 0, 0, a->val.data());
    return z;
}

Mpz ToMpz(const BigNum::BN& a) {
    Mpz z = MagToMpz(a);
    // GMP has no signed zero, so a negative zero comes out as plain 0.
    if (a->negative) mpz_neg(z, z);
    return z;
}

Operands::Operands(unsigned long seed) {
    gmp_randinit_mt(st_);
    gmp_randseed_ui(st_, seed);
}

Operands::~Operands() { gmp_randclear(st_); }

// The result lies in 0 to n - 1, a range that is empty for n = 0, hence the separate answer.
unsigned long Operands::Below(unsigned long n) { return n == 0 ? 0 : gmp_urandomm_ui(st_, n); }

// Mixes uniform values with shapes that stress carries and borrows: long runs of equal bits,
// neighbours of powers of two, full top digits and tiny numbers. maxBits is a guide and not a
// strict cap, as case 6 rounds up to the next whole digit.
Mpz Operands::Next(unsigned long maxBits, bool allowNegative) {
    Mpz z;
    const unsigned long bits = Below(maxBits + 1);
    switch (Below(8)) {
        case 0:
        case 1:
        case 2:
            mpz_urandomb(z, st_, bits);
            break;
        case 3:
        case 4:
            mpz_rrandomb(z, st_, bits);
            break;
        case 5: {  // 2^bits + small offset (possibly negative)
            mpz_setbit(z, bits);
            long off = long(Below(5)) - 2;
            if (off >= 0)
                mpz_add_ui(z, z, off);
            else
                mpz_sub_ui(z, z, -off);
            break;
        }
        case 6:  // exact multiple of 32 bits, all ones or top digit just set
            mpz_urandomb(z, st_, (bits / 32 + 1) * 32);
            mpz_setbit(z, (bits / 32 + 1) * 32 - 1);
            break;
        default:
            mpz_set_ui(z, Below(4) == 0 ? Below(3) : gmp_urandomb_ui(st_, 32));
            break;
    }
    // 2^0 less two is below zero: a caller that wants no sign gets its size.
    if (!allowNegative) mpz_abs(z, z);
    else if (Below(2)) mpz_neg(z, z);
    return z;
}

// Setting the variable repeats a run with the same operands; otherwise the low 32 bits of the
// clock give a new seed.
unsigned long TestSeed() {
    if (const char* s = std::getenv("KELVOR_TEST_SEED")) return std::strtoul(s, nullptr, 10);
    return static_cast<unsigned long>(
        std::chrono::steady_clock::now().time_since_epoch().count() & 0xFFFFFFFF);
}

}  // namespace gmpbridge
