// 64-bit arithmetic on two-word values; native 64-bit operations give the
// same results as the word-by-word forms.
#include "Arith64.h"

namespace Arith64 {

bool IsZeroLE(CARD64LE val) { return val.low == 0 && val.high == 0; }

std::int32_t Compare64LE(CARD64LE A, CARD64LE B) {
    // The high words decide unless they are equal. The low words matter only then, so {low 0, high
    // 1} is greater than {low 0xFFFFFFFF, high 0}.
    if (A.high != B.high) return A.high < B.high ? -1 : 1;
    if (A.low != B.low) return A.low < B.low ? -1 : 1;
    return 0;
}

// Going through a native integer carries between the words: {low 0xFFFFFFFF, high 0} plus 1
// becomes {low 0, high 1}.
void Add64LE(CARD64LE& A, std::uint32_t B) { A = FromU64(ToU64(A) + B); }

void Sub64LE(CARD64LE& A, std::uint32_t B) { A = FromU64(ToU64(A) - B); }

void INC64LE(CARD64LE& A) { Add64LE(A, 1); }

CARD64LE ABS64(INT64LE A) {
    std::uint64_t u = ToU64(CARD64LE{A.low, static_cast<std::uint32_t>(A.high)});
    if (A.high < 0) u = 0 - u;  // two's complement negation, exact for -2^63 too
    return FromU64(u);
}

// One factor is widened before multiplying. A product of two 32-bit operands would be cut to 32
// bits.
CARD64LE Mul32LE(std::uint32_t A, std::uint32_t B) { return FromU64(std::uint64_t{A} * B); }

CARD64LE Mul64LE(CARD64LE A, CARD64LE B) { return FromU64(ToU64(A) * ToU64(B)); }

CARD64LE ShortMul64LE(CARD64LE A, std::uint32_t B) { return FromU64(ToU64(A) * B); }

void LongDiv64LE(CARD64LE A, std::uint32_t B, CARD64LE& quotient, std::uint32_t& remainder) {
    const std::uint64_t a = ToU64(A);
    quotient = FromU64(a / B);
    // The remainder is below B and therefore fits one word, while the quotient needs both when B
    // is small.
    remainder = static_cast<std::uint32_t>(a % B);
}

std::uint32_t ShortModLE(CARD64LE A, std::uint32_t B) {
    return static_cast<std::uint32_t>(ToU64(A) % B);
}

void Div10LE(CARD64LE number, CARD64LE& quotient, std::uint32_t& remainder) {
    LongDiv64LE(number, 10, quotient, remainder);
}

}  // namespace Arith64
