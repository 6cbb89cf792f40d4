// Signed big integers: sign and magnitude over little-endian 32-bit digits.
#include "BigNum.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Inversion.h"
#include "Montgomery.h"
#include "OSRandom.h"
#include "RandCard.h"

namespace BigNum {

namespace {

using Digit = std::uint32_t;
using Wide = std::uint64_t;
using DigitSpan = std::span<const Digit>;

// ---- magnitude helpers on digit arrays ------------------------------------------------------

// Digits in use once leading zero digits are ignored (at least 1).
inline std::size_t SigLen(DigitSpan a) {
    // An empty span also counts as length 1, so code that indexes up to this length must check the
    // real size first.
    std::size_t n = a.size();
    while (n > 1 && a[n - 1] == 0) --n;
    return n == 0 ? 1 : n;
}

// Brings a store into the form the other functions rely on: at least one digit and no leading zero
// digits, so zero is the single digit 0.
inline void Prune(DigitStore& v) {
    std::size_t n = v.size();
    while (n > 1 && v[n - 1] == 0) --n;
    if (n == 0)
        v.assign(1, 0);
    else
        v.resize(n);
}

inline bool MagIsZero(DigitSpan a) {
    for (Digit d : a)
        if (d != 0) return false;
    return true;
}

int CmpMag(DigitSpan a, DigitSpan b) {
    // Lengths are compared without leading zero digits, so a longer store does not by itself mean
    // a larger number.
    std::size_t na = SigLen(a), nb = SigLen(b);
    if (na != nb) return na < nb ? -1 : 1;
    for (std::size_t i = na; i-- > 0;) {
        Digit x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// r := a + b (r may be a).
void AddMag(DigitStore& r, DigitSpan a, DigitSpan b) {
    // Only the views are swapped, which lets the loop run over the longer operand. The sum is
    // built in a separate store and swapped in at the end, so r may share storage with a.
    if (a.size() < b.size()) std::swap(a, b);
    DigitStore out(a.size() + 1);
    Wide c = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Two full digits plus a carry of 1 stay far below 2^64. The low 32 bits are the digit and
        // the rest is the next carry.
        c += Wide(a[i]) + (i < b.size() ? b[i] : 0);
        out[i] = Digit(c);
        c >>= 32;
    }
    out[a.size()] = Digit(c);
    Prune(out);
    r.swap(out);
}

// r := a - b for |a| >= |b| (r may be a).
void SubMag(DigitStore& r, DigitSpan a, DigitSpan b) {
    DigitStore out(a.size());
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // A negative difference means a borrow, and the cast wraps it into the digit. For 2^32 - 1
        // the digits {0, 1} minus {1} give -1, stored as 0xFFFFFFFF with borrow 1, and then 1 - 0
        // - 1 = 0. A borrow left after the last digit is dropped, hence the condition |a| >= |b|.
        std::int64_t d = std::int64_t(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
        borrow = d < 0;
        out[i] = Digit(d);
    }
    Prune(out);
    r.swap(out);
}

void MulMag(DigitStore& r, DigitSpan a, DigitSpan b) {
    std::size_t na = SigLen(a), nb = SigLen(b);
    DigitStore out(na + nb, 0);
    for (std::size_t i = 0; i < na; ++i) {
        Wide c = 0;
        const Wide ai = a[i];
        // Skipping the row is correct because out[i + nb] is still 0 from the initial fill.
        if (ai == 0) continue;
        for (std::size_t j = 0; j < nb; ++j) {
            // The worst case is (2^32-1)^2 + 2*(2^32-1) = 2^64 - 1, so product, old digit and
            // carry just fit.
            c += ai * b[j] + out[i + j];
            out[i + j] = Digit(c);
            c >>= 32;
        }
        // Assigned rather than added, because earlier rows reached no further than index i + nb -
        // 1.
        out[i + nb] = Digit(c);
    }
    Prune(out);
    r.swap(out);
}

// Single-digit divisor: q (optional) and the remainder.
Digit DivSmall(DigitSpan a, Digit d, DigitStore* q) {
    std::size_t n = SigLen(a);
    // q is overwritten before the digits of a are read, so it must not be the store behind a. d
    // must not be 0.
    if (q) q->assign(n, 0);
    Wide rem = 0;
    for (std::size_t i = n; i-- > 0;) {
        // rem is below d, so the quotient of this two-digit value fits one digit.
        Wide cur = (rem << 32) | (i < a.size() ? a[i] : 0);
        Wide qd = cur / d;
        rem = cur - qd * d;
        if (q) (*q)[i] = Digit(qd);
    }
    if (q) Prune(*q);
    return Digit(rem);
}

// Long division of magnitudes (Knuth, TAOCP vol. 2, 4.3.1, Algorithm D). b must be non-zero.
// q and r are optional.
void DivMag(DigitSpan a, DigitSpan b, DigitStore* q, DigitStore* r) {
    const std::size_t n = SigLen(b), m = SigLen(a);
    // A dividend smaller than the divisor gives quotient 0 and itself as the remainder. From here
    // on m >= n holds, which the size m - n + 1 of the quotient depends on.
    if (CmpMag(a, b) < 0) {
        if (q) q->assign(1, 0);
        if (r) {
            r->assign(a.begin(), a.begin() + m);
            Prune(*r);
        }
        return;
    }
    // The general method looks at the two top digits of the divisor, so a divisor of one digit
    // must be handled separately.
    if (n == 1) {
        Digit rem = DivSmall(a, b[0], q);
        if (r) r->assign(1, rem);
        return;
    }
    // Both numbers are shifted left until the top bit of the divisor is set, which keeps the
    // quotient estimates below close to the true digit. The quotient does not change, and the
    // remainder is shifted back at the end. The top digit is not zero, as __builtin_clz requires.
    const unsigned s = unsigned(__builtin_clz(b[n - 1]));
    DigitStore vn(n), un(m + 1);
    for (std::size_t i = n - 1; i > 0; --i)
        vn[i] = s ? (b[i] << s) | Digit(Wide(b[i - 1]) >> (32 - s)) : b[i];
    vn[0] = b[0] << s;
    // The dividend gets an extra digit for the bits that the shift pushes out of its top digit.
    un[m] = s ? Digit(Wide(a[m - 1]) >> (32 - s)) : 0;
    for (std::size_t i = m - 1; i > 0; --i)
        un[i] = s ? (a[i] << s) | Digit(Wide(a[i - 1]) >> (32 - s)) : a[i];
    un[0] = a[0] << s;
    DigitStore qd(m - n + 1, 0);
    const Wide top = vn[n - 1], second = vn[n - 2];
    for (std::size_t j = m - n + 1; j-- > 0;) {
        const Wide num = (Wide(un[j + n]) << 32) | un[j + n - 1];
        Wide qhat = num / top;
        Wide rhat = num - qhat * top;
        // The estimate from the top digit alone can be slightly too large, so the second divisor
        // digit is used to lower it. Once rhat reaches 2^32 the test can no longer succeed, and
        // shifting rhat would lose bits, so the loop stops.
        while (qhat >> 32 || qhat * second > ((rhat << 32) | un[j + n - 2])) {
            --qhat;
            rhat += top;
            if (rhat >> 32) break;
        }
        // un[j..j+n] -= qhat * vn
        Wide carry = 0;
        std::int64_t borrow = 0;
        for (std::size_t i = 0; i < n; ++i) {
            Wide p = qhat * vn[i] + carry;
            carry = p >> 32;
            std::int64_t t = std::int64_t(un[i + j]) - std::int64_t(Digit(p)) - borrow;
            borrow = t < 0;
            un[i + j] = Digit(t);
        }
        std::int64_t t = std::int64_t(un[j + n]) - std::int64_t(carry) - borrow;
        un[j + n] = Digit(t);
        if (t < 0) {
            // qhat was one too large (rare): add the divisor back.
            --qhat;
            Wide c = 0;
            for (std::size_t i = 0; i < n; ++i) {
                c += Wide(un[i + j]) + vn[i];
                un[i + j] = Digit(c);
                c >>= 32;
            }
            // The carry from adding the divisor back cancels the borrow of the subtraction, so the
            // overflow of this digit is intended.
            un[j + n] = Digit(Wide(un[j + n]) + c);
        }
        qd[j] = Digit(qhat);
    }
    if (q) {
        Prune(qd);
        q->swap(qd);
    }
    if (r) {
        // What is left in the low n digits of un is the remainder, still shifted by s. Each digit
        // takes its high bits from the digit above it.
        DigitStore rem(n);
        for (std::size_t i = 0; i < n; ++i)
            rem[i] = s ? (un[i] >> s) | Digit(Wide(un[i + 1]) << (32 - s)) : un[i];
        Prune(rem);
        r->swap(rem);
    }
}

void ShiftLeftMag(DigitStore& v, std::uint32_t nbits) {
    const std::size_t words = nbits / 32;
    const unsigned s = nbits % 32;
    const std::size_t n = v.size();
    DigitStore out(n + words + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // The shifted digit spreads over two places, so the results are combined with OR. A shift
        // of 0x80000001 by 33 has words = 1 and s = 1: x is 0x100000002, which puts 2 into digit 1
        // and 1 into digit 2.
        Wide x = Wide(v[i]) << s;
        out[i + words] |= Digit(x);
        out[i + words + 1] |= Digit(x >> 32);
    }
    Prune(out);
    v.swap(out);
}

void ShiftRightMag(DigitStore& v, std::uint32_t nbits) {
    const std::size_t words = nbits / 32;
    const unsigned s = nbits % 32;
    const std::size_t n = v.size();
    // Every digit is shifted out, so the result is zero. The test also keeps n - words from
    // wrapping below.
    if (words >= n) {
        v.assign(1, 0);
        return;
    }
    DigitStore out(n - words, 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        Wide x = v[i + words];
        if (i + words + 1 < n) x |= Wide(v[i + words + 1]) << 32;
        out[i] = Digit(x >> s);
    }
    Prune(out);
    v.swap(out);
}

// Takes over the digits and makes sure there is at least one. It neither prunes nor adjusts the
// sign of a zero, so callers do that first where it matters.
BN NewBN(DigitStore&& digits, bool negative) {
    BN r = std::make_unique<BNrecord>();
    r->val = std::move(digits);
    if (r->val.empty()) r->val.push_back(0);
    r->negative = negative;
    return r;
}

// A view into the store of a, not a copy. It is valid only until that store is replaced or
// resized.
inline DigitSpan Mag(const BN& a) { return DigitSpan(a->val.data(), a->val.size()); }

std::uint32_t BitLength(DigitSpan a) {
    std::size_t n = SigLen(a);
    Digit top = a.empty() ? 0 : a[n - 1];
    if (top == 0) return 0;
    // Full digits below the top one plus the used bits of the top one: for the digits {0, 1} this
    // is 32 + 32 - 31 = 33.
    return std::uint32_t(32 * (n - 1) + 32 - unsigned(__builtin_clz(top)));
}

// Even modulus (rare: every modulus of RSA, DH and EC is odd): square-and-multiply with
// long-division reductions.
BN PlainModPow(DigitSpan base, DigitSpan exponent, DigitSpan modulus) {
    DigitStore result(1, 1), b;
    DivMag(base, modulus, nullptr, &b);
    const std::uint32_t bits = BitLength(exponent);
    // Runs from the top exponent bit down, squaring each time and multiplying by b where the bit
    // is set. For exponent 5, binary 101, the result goes from 1 to b, then b^2, then b^4 * b =
    // b^5. Reducing after every product keeps the numbers at about twice the modulus length.
    for (std::uint32_t i = bits; i-- > 0;) {
        MulMag(result, result, result);
        DivMag(result, modulus, nullptr, &result);
        if ((exponent[i / 32] >> (i % 32)) & 1) {
            MulMag(result, result, b);
            DivMag(result, modulus, nullptr, &result);
        }
    }
    DivMag(result, modulus, nullptr, &result);
    return NewBN(std::move(result), false);
}

enum class PowKind { ConstTime, VarTime };

BN ModPowImpl(const BN& base, const BN& exponent, const BN& modulus, PowKind kind) {
    DigitSpan m = Mag(modulus);
    const std::size_t mn = SigLen(m);
    // Everything is 0 modulo 1.
    if (mn == 1 && m[0] == 1) return Zero();
    // A zero modulus must be caught before the parity test, because it is even and would lead to a
    // division by zero. The answer is 1 for a zero exponent and 0 otherwise.
    if (MagIsZero(m)) return MagIsZero(Mag(exponent)) ? MakeBignum(1) : Zero();
    if ((m[0] & 1) == 0) return PlainModPow(Mag(base), Mag(exponent), m);

    // A limb takes two digits, rounded up, so a modulus of 3 digits uses 2 limbs.
    const std::size_t k = (mn + 1) / 2;
    Montgomery::LimbStore ml(k), bl(k), rl(k);
    Montgomery::ToLimbs(m.first(mn), ml.data(), k);
    DigitSpan b = Mag(base);
    DigitStore reduced;
    // The base must be below the modulus to fit into k limbs. After the reduction b views reduced,
    // which therefore has to live until the limbs are filled.
    if (CmpMag(b, m) >= 0) {
        DivMag(b, m, nullptr, &reduced);
        b = DigitSpan(reduced.data(), reduced.size());
    }
    Montgomery::ToLimbs(b, bl.data(), k);
    DigitSpan e = Mag(exponent);
    if (kind == PowKind::ConstTime) {
        Montgomery::PowConstTime(rl.data(), bl.data(), e, ml);
    } else {
        Montgomery::PowVarTime(rl.data(), bl.data(), e, ml);
    }
    DigitStore out;
    Montgomery::FromLimbs(rl.data(), k, out);
    return NewBN(std::move(out), false);
}

void ToDecimalU(DigitStore v, std::string& out) {
    // Groups of nine digits from the bottom, then printed from the top.
    std::vector<Digit> groups;
    while (!(v.size() == 1 && v[0] == 0)) {
        DigitStore q;
        // 1000000000 is the largest power of ten that fits one digit, so each division yields nine
        // decimal places at once.
        Digit rem = DivSmall(v, 1000000000u, &q);
        groups.push_back(rem);
        v.swap(q);
    }
    if (groups.empty()) {
        out += '0';
        return;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", groups.back());
    out += buf;
    // Groups after the top one keep their leading zeros: 1000000005 is split into 5 and 1 and
    // printed as 1 followed by 000000005.
    for (std::size_t i = groups.size() - 1; i-- > 0;) {
        std::snprintf(buf, sizeof buf, "%09u", groups[i]);
        out += buf;
    }
}

}  // namespace

// ---- module start-up ---------------------------------------------------------------------------

void Init() {
    RandCard::Init();
    RandCard::Randomize();
}

// ---- creation and release ----------------------------------------------------------------------

BN MakeBignum(std::int32_t n) {
    // Negated as an unsigned value, so INT32_MIN gives 0x80000000 without signed overflow.
    Digit mag = n < 0 ? Digit(0) - Digit(n) : Digit(n);
    return NewBN(DigitStore(1, mag), n < 0);
}

BN Zero() { return NewBN(DigitStore(1, 0), false); }

BN CopyBN(const BN& a) {
    // Keeps the spare capacity of the source as well as its digits. When memory runs out it prints
    // a message and returns a null pointer.
    try {
        BN r = std::make_unique<BNrecord>();
        r->val.reserve(a->val.capacity());
        r->val.assign(a->val.begin(), a->val.end());
        r->negative = a->negative;
        return r;
    } catch (const std::bad_alloc&) {
        std::fputs("OUT OF MEMORY\n", stdout);
        std::fflush(stdout);
        return nullptr;
    }
}

// n counts 32-bit digits, not bits. The store keeps all n digits even if the top ones happen to be
// 0, so HighBitSet and MaskTopWord work on the intended top word.
BN Rand(std::uint32_t n) {
    if (n == 0) return Zero();
    DigitStore d(n);
    platform::RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(d.data()),
                                                  d.size() * sizeof(Digit)));
    BN r = std::make_unique<BNrecord>();
    r->val = std::move(d);
    return r;
}

void Discard(BN& a) { a.reset(); }

// ---- queries ---------------------------------------------------------------------------------

std::int32_t Sign(const BN& a) {
    // Tested before the flag, so a zero whose negative flag is set still gives 0.
    if (IsZero(a)) return 0;
    return a->negative ? -1 : 1;
}

bool IsZero(const BN& a) { return MagIsZero(Mag(a)); }

bool IsOdd(const BN& a) { return !a->val.empty() && (a->val[0] & 1); }

bool Eq(const BN& a, std::uint32_t n) { return a->val.size() == 1 && a->val[0] == n; }

std::int32_t Cmp(const BN& a, const BN& b) {
    if (a->negative != b->negative) return a->negative ? -1 : 1;
    int c = CmpMag(Mag(a), Mag(b));
    // For two negative numbers the larger magnitude is the smaller value: -5 against -3 compares
    // as 1 and is returned as -1.
    return a->negative ? -c : c;
}

std::uint32_t LowWord(const BN& a) { return a->val.empty() ? 0 : a->val[0]; }

std::uint32_t TopWord(const BN& a) { return a->val.empty() ? 0 : a->val.back(); }

std::uint32_t Nwords(const BN& a) { return std::uint32_t(a->val.size()); }

std::uint32_t Nbits(const BN& a) {
    // Shortens the store although the parameter is const, because the constness covers the pointer
    // and not the record behind it. A view taken earlier with Mag keeps the old length.
    Prune(a->val);
    return BitLength(Mag(a));
}

std::uint32_t NbytesNLZ(const BN& a) {
    std::uint32_t bits = Nbits(a);
    return bits == 0 ? 1 : (bits + 7) / 8;
}

std::uint32_t Nbytes(const BN& a) {
    std::uint32_t bits = Nbits(a);
    if (bits == 0) return 1;
    // Leaves room for a sign bit: 127 has 7 bits and needs one byte, while 255 has 8 and needs
    // two. NbytesNLZ gives one byte for both.
    return (bits + 7) / 8 + (bits % 8 == 0 ? 1 : 0);
}

std::uint32_t Digits(const BN& a) {
    // An estimate from the bit length, since 0.30103 is the decimal logarithm of 2. It can be one
    // too high: 512 has 10 bits, and 3.01 is rounded up to 4.
    float est = float(Nbits(a)) * 0.30103f;
    return std::uint32_t(std::ceil(est)) + (a->negative ? 1 : 0);
}

std::int32_t Int(const BN& a) {
    DigitSpan m = Mag(a);
    std::size_t n = SigLen(m);
    // Values of more than one digit are replaced by 2^40, which is beyond both limits, so the
    // result is clamped to INT32_MIN or INT32_MAX instead of being cut.
    Wide mag = n > 1 ? Wide(1) << 40 : m[0];
    if (a->negative) return mag >= (Wide(1) << 31) ? INT32_MIN : -std::int32_t(mag);
    return mag > 0x7FFFFFFFu ? INT32_MAX : std::int32_t(mag);
}

bool SingleWord(const BN& a, std::uint32_t& val) {
    // Set even when the function returns false, in which case it is just the lowest word of the
    // magnitude.
    val = LowWord(a);
    return a->val.size() == 1 && !a->negative;
}

std::uint32_t ModCardU(const BN& a, std::uint32_t c) {
    // A zero divisor gives 0 instead of a division fault. The sign of a is ignored, so -7 and 7
    // both give 2 for c = 5.
    if (c == 0) return 0;
    return DivSmall(Mag(a), c, nullptr);
}

// ---- in-place changes ---------------------------------------------------------------------------

void Negate(const BN& a) { a->negative = !a->negative; }

void SetLowBit(const BN& a) { a->val[0] |= 1; }

// Changes the number as well as testing it: the top word is masked first. For a mask of the form
// 2^k - 1 the tested bit is its highest one, for example 0x80 for 0xFF.
bool HighBitSet(const BN& a, std::uint32_t mask) {
    Digit& top = a->val.back();
    top &= mask;
    return (top & (mask / 2 + 1)) != 0;
}

void MaskTopWord(const BN& a, std::uint32_t mask) { a->val.back() &= mask; }

void Incr(BN& a) {
    static const Digit one = 1;
    if (!a->negative) {
        AddMag(a->val, Mag(a), DigitSpan(&one, 1));
    } else if (IsZero(a)) {
        // A negative zero plus one is one, not a wrapped magnitude.
        a->val.assign(1, 1);
        a->negative = false;
    } else {
        SubMag(a->val, Mag(a), DigitSpan(&one, 1));
        // -1 plus 1 reaches zero, which must not keep the negative sign.
        if (IsZero(a)) a->negative = false;
    }
}

void Decr(BN& a) {
    static const Digit one = 1;
    // Zero is made negative first, so the addition below turns it into -1. A positive number is at
    // least 1, so the subtraction cannot run below zero.
    if (IsZero(a)) a->negative = true;
    if (a->negative)
        AddMag(a->val, Mag(a), DigitSpan(&one, 1));
    else
        SubMag(a->val, Mag(a), DigitSpan(&one, 1));
}

namespace {
void AddSigned(BN& a, DigitSpan b, bool bneg) {
    // Equal signs add the magnitudes. Otherwise the smaller one is subtracted from the larger,
    // whose sign the result takes: 5 and -8 give 8 - 5 = 3 with the sign of b, so -3.
    if (a->negative == bneg) {
        AddMag(a->val, Mag(a), b);
    } else if (CmpMag(Mag(a), b) >= 0) {
        SubMag(a->val, Mag(a), b);
    } else {
        DigitStore out;
        SubMag(out, b, Mag(a));
        a->val.swap(out);
        a->negative = bneg;
    }
}
}  // namespace

void Add(BN& a, const BN& b) {
    // Adding a number to itself works from a copy, so the digits being read are separate from
    // those being replaced.
    if (a.get() == b.get()) {
        BN copy = CopyBN(b);
        AddSigned(a, Mag(copy), copy->negative);
        return;
    }
    AddSigned(a, Mag(b), b->negative);
}

void Sub(BN& a, const BN& b) {
    if (a.get() == b.get()) {
        BN copy = CopyBN(b);
        AddSigned(a, Mag(copy), !copy->negative);
        return;
    }
    AddSigned(a, Mag(b), !b->negative);
}

void Double(const BN& a) { ShiftLeftMag(a->val, 1); }

void Halve(const BN& a) { ShiftRightMag(a->val, 1); }

void LSBN(BN& v, std::uint32_t n) { ShiftLeftMag(v->val, n); }

void RSBN(BN& v, std::uint32_t n) { ShiftRightMag(v->val, n); }

// ---- new results ----------------------------------------------------------------------------

BN Sum(const BN& a, const BN& b) {
    BN r = CopyBN(a);
    AddSigned(r, Mag(b), b->negative);
    return r;
}

BN Diff(const BN& a, const BN& b) {
    BN r = CopyBN(a);
    AddSigned(r, Mag(b), !b->negative);
    return r;
}

BN Prod(const BN& a, const BN& b) {
    DigitStore out;
    MulMag(out, Mag(a), Mag(b));
    return NewBN(std::move(out), a->negative != b->negative);
}

BN ModU(const BN& a, const BN& b) {
    if (IsZero(a) || IsZero(b)) return Zero();
    DigitStore r;
    DivMag(Mag(a), Mag(b), nullptr, &r);
    return NewBN(std::move(r), false);
}

BN Mod(const BN& a, const BN& b) {
    BN r = ModU(a, b);
    // The remainder takes the sign of the dividend: -7 modulo 3 is -1 here, while ModU gives 1.
    if (!IsZero(r)) r->negative = a->negative;
    return r;
}

void Divide(const BN& a, const BN& b, BN& q, BN& r) {
    if (IsZero(b)) {
        // The copy is made before anything is assigned, because q or r may be the same variable as
        // a.
        BN rr = CopyBN(a);
        q = Zero();
        r = std::move(rr);
        return;
    }
    if (IsZero(a)) {
        q = Zero();
        r = Zero();
        return;
    }
    DigitStore qd, rd;
    DivMag(Mag(a), Mag(b), &qd, &rd);
    // The signs are worked out before q and r are assigned, so these may also be a or b. Division
    // rounds towards zero: -7 by 2 gives -3 and remainder -1. A zero result is kept non-negative.
    const bool qneg = a->negative != b->negative && !MagIsZero(qd);
    const bool rneg = a->negative && !MagIsZero(rd);
    q = NewBN(std::move(qd), qneg);
    r = NewBN(std::move(rd), rneg);
}

BN ModularPower(const BN& base, const BN& exponent, const BN& modulus) {
    return ModPowImpl(base, exponent, modulus, PowKind::ConstTime);
}

void ModularPowerPair(const BN& base1, const BN& exponent1, const BN& modulus1, const BN& base2,
                      const BN& exponent2, const BN& modulus2, BN& result1, BN& result2) {
    DigitSpan m1 = Mag(modulus1), m2 = Mag(modulus2);
    const std::size_t n1 = SigLen(m1), n2 = SigLen(m2);
    const bool odd1 = (m1[0] & 1) && !(n1 == 1 && m1[0] == 1);
    const bool odd2 = (m2[0] & 1) && !(n2 == 1 && m2[0] == 1);
    // The paired routine gets only odd moduli greater than 1. If either one is not, both powers
    // are computed separately, and ModPowImpl handles the special cases.
    if (!odd1 || !odd2) {
        result1 = ModularPower(base1, exponent1, modulus1);
        result2 = ModularPower(base2, exponent2, modulus2);
        return;
    }
    const std::size_t k1 = (n1 + 1) / 2, k2 = (n2 + 1) / 2;
    Montgomery::LimbStore ml1(k1), ml2(k2), bl1(k1), bl2(k2), rl1(k1), rl2(k2);
    Montgomery::ToLimbs(m1.first(n1), ml1.data(), k1);
    Montgomery::ToLimbs(m2.first(n2), ml2.data(), k2);
    DigitStore red1, red2;
    DigitSpan b1 = Mag(base1), b2 = Mag(base2);
    if (CmpMag(b1, m1) >= 0) {
        DivMag(b1, m1, nullptr, &red1);
        b1 = DigitSpan(red1.data(), red1.size());
    }
    if (CmpMag(b2, m2) >= 0) {
        DivMag(b2, m2, nullptr, &red2);
        b2 = DigitSpan(red2.data(), red2.size());
    }
    Montgomery::ToLimbs(b1, bl1.data(), k1);
    Montgomery::ToLimbs(b2, bl2.data(), k2);
    Montgomery::PowConstTimePair(rl1.data(), bl1.data(), Mag(exponent1), ml1, rl2.data(),
                                 bl2.data(), Mag(exponent2), ml2);
    DigitStore o1, o2;
    Montgomery::FromLimbs(rl1.data(), k1, o1);
    Montgomery::FromLimbs(rl2.data(), k2, o2);
    result1 = NewBN(std::move(o1), false);
    result2 = NewBN(std::move(o2), false);
}

BN ModularPowerPublic(const BN& base, const BN& exponent, const BN& modulus) {
    return ModPowImpl(base, exponent, modulus, PowKind::VarTime);
}

BN Gcd(const BN& a, const BN& b) {
    DigitStore x(a->val.begin(), a->val.end()), y(b->val.begin(), b->val.end());
    Prune(x);
    Prune(y);
    // Replaces (x, y) by (y, x mod y) until y is 0: 48 and 18 become 18 and 12, 12 and 6, then 6
    // and 0. If x starts smaller, the first step just swaps them.
    while (!MagIsZero(y)) {
        DigitStore r;
        DivMag(x, y, nullptr, &r);
        x.swap(y);
        y.swap(r);
    }
    return NewBN(std::move(x), false);
}

BN ModInverse(const BN& a, const BN& m) {
    // Extended Euclid on magnitudes, keeping only a's coefficient as a signed pair
    // (magnitude, sign); the coefficients alternate in sign, so each update is an addition.
    DigitSpan mm = Mag(m);
    // There is no inverse for modulus 0 or 1, and the caller gets a null pointer, as it does when
    // a and m share a factor.
    if (SigLen(mm) == 1 && mm[0] < 2) return nullptr;
    if (mm[0] & 1) {
        DigitStore x, out;
        DivMag(Mag(a), mm, nullptr, &x);
        if (!Inversion::InvertOdd(x, mm, out)) return nullptr;
        return NewBN(std::move(out), false);
    }
    DigitStore r0(mm.begin(), mm.end()), r1;
    Prune(r0);
    DivMag(Mag(a), r0, nullptr, &r1);
    DigitStore x0(1, 0), x1(1, 1);  // coefficients of a for r0, r1: |x0|, |x1|
    bool x1neg = false;             // sign of x1 (x0 has the opposite sign)
    while (!MagIsZero(r1) && !(SigLen(r1) == 1 && r1[0] == 1)) {
        DigitStore q, r2;
        DivMag(r0, r1, &q, &r2);
        // x2 = x0 - q*x1: x0 and x1 have opposite signs, so |x2| = |x0| + q*|x1|.
        DigitStore t;
        MulMag(t, q, x1);
        AddMag(t, t, x0);
        r0.swap(r1);
        r1.swap(r2);
        x0.swap(x1);
        x1.swap(t);
        x1neg = !x1neg;
    }
    // The loop ended at 0 without passing 1, so a and m have a common factor.
    if (MagIsZero(r1)) return nullptr;
    DigitStore inv;
    DivMag(x1, mm, nullptr, &inv);
    // A negative coefficient is turned into its positive counterpart. For a = 3 and m = 10 one
    // step gives x1 = 3 with a negative sign, so the result is 10 - 3 = 7, and 3 * 7 = 21 leaves
    // 1.
    if (x1neg && !MagIsZero(inv)) SubMag(inv, DigitSpan(mm.data(), SigLen(mm)), inv);
    return NewBN(std::move(inv), false);
}

// ---- conversions ------------------------------------------------------------------------------

BN BinToBN(std::span<const std::uint8_t> bindata, std::uint32_t pos, std::uint32_t n) {
    // pos is checked first so that the subtraction cannot wrap, and comparing n with the rest
    // avoids an overflow of pos + n. A range outside the data gives zero.
    if (pos > bindata.size() || n > bindata.size() - pos) return Zero();
    return BytesBEtoBN(bindata.subspan(pos, n));
}

BN BytesBEtoBN(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    DigitStore d((n + 3) / 4, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // The distance of the byte from the low end, in bits. For the bytes 01 02 03 04 05 the
        // first one has bit 32 and lands in digit 1, and the other four form 0x02030405 in digit
        // 0.
        const std::size_t bit = (n - 1 - i) * 8;
        d[bit / 32] |= Digit(bytes[i]) << (bit % 32);
    }
    Prune(d);
    return NewBN(std::move(d), false);
}

BN HexToBN(std::string_view str) {
    DigitStore v(1, 0);
    for (char c : str) {
        if (c == '\0') break;
        if (c == ' ') continue;
        Digit d = 0;
        if (c >= '0' && c <= '9')
            d = Digit(c - '0');
        else if (c >= 'A' && c <= 'Z')
            d = Digit(c - 'A' + 10);
        else if (c >= 'a' && c <= 'z')
            d = Digit(c - 'a' + 10);
        // value*16 + d, carrying (letters past F add more than one hex digit's worth).
        Wide carry = d;
        for (Digit& x : v) {
            Wide t = (Wide(x) << 4) + carry;
            x = Digit(t);
            carry = t >> 32;
        }
        if (carry) v.push_back(Digit(carry));
        Prune(v);
    }
    return NewBN(std::move(v), false);
}

std::uint32_t BNtoBytesBE(const BN& num, std::vector<std::uint8_t>& bytes) {
    const std::uint32_t len = NbytesNLZ(num);
    bytes.assign(len, 0);
    // Taken after NbytesNLZ, which may have shortened the store. Zero is written as a single 0
    // byte, and the sign is not written.
    DigitSpan m = Mag(num);
    for (std::uint32_t i = 0; i < len; ++i) {
        const std::size_t bit = std::size_t(len - 1 - i) * 8;
        bytes[i] = std::uint8_t(m[bit / 32] >> (bit % 32));
    }
    return len;
}

std::uint32_t BNtoBytes(const BN& v, std::vector<std::uint8_t>& result) {
    BNtoBytesBE(v, result);
    // The extra byte keeps the top bit free for the sign, so 255 becomes 00 FF.
    if (result[0] >= 0x80) result.insert(result.begin(), 0);
    if (v->negative) {
        // Two's complement: invert all bytes, then add 1 from the last byte and stop at the first
        // one that does not wrap to 0. -128 goes from 00 80 to FF 7F and then to FF 80.
        for (auto& b : result) b = std::uint8_t(~b);
        for (std::size_t i = result.size(); i-- > 0;)
            if (++result[i] != 0) break;
    }
    return std::uint32_t(result.size());
}

void BNtoBytesExact(const BN& v, std::uint32_t n, std::vector<std::uint8_t>& result) {
    std::vector<std::uint8_t> mag;
    BNtoBytesBE(v, mag);
    // n is a minimum. The value 0x0102 becomes 00 00 01 02 for n = 4, but stays 01 02 for n = 1
    // rather than losing its top byte.
    const std::size_t len = std::max<std::size_t>(n, mag.size());
    result.assign(len - mag.size(), 0);
    result.insert(result.end(), mag.begin(), mag.end());
    // The temporary holds the full value, so it is cleared before its memory is released.
    platform::SecureWipe(std::span<std::uint8_t>(mag));
}

void ToDecimal(const BN& a, std::span<char> buffer, std::uint32_t& pos) {
    std::string text = ToDecimal(a);
    for (char c : text) {
        if (pos >= buffer.size()) break;
        buffer[pos++] = c;
    }
    // Text that does not fit is cut, and the terminator is written only if there is room. pos does
    // not count it, so a following call continues right over it.
    if (pos < buffer.size()) buffer[pos] = '\0';
}

std::string ToDecimal(const BN& a) {
    std::string out;
    if (a->negative) out += '-';
    // A copy is passed because the conversion divides its argument down to zero.
    ToDecimalU(DigitStore(a->val.begin(), a->val.end()), out);
    return out;
}

}  // namespace BigNum
