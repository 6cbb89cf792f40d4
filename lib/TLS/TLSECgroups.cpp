// Elliptic-curve Diffie-Hellman over P-256, P-384 and P-521: Montgomery field
// arithmetic on fixed 64-bit limbs, complete projective point formulas and a
// fixed-window scalar multiplication with constant-time table look-up.
#include "TLSECgroups.h"

#include <array>
#include <cstring>
#include <string_view>

#include "OSRandom.h"
#include "TLSConstTime.h"
#include "Wipe.h"

namespace TLSECgroups {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

#if defined(__GNUC__) || defined(__clang__)
#define TLS_EC_INLINE [[gnu::always_inline]] inline
#else
#define TLS_EC_INLINE inline
#endif

// Field elements as little-endian 64-bit limbs. Indexing is forced inline so
// that unoptimised (debug and sanitizer) builds stay usable.
template <std::size_t N>
struct Limbs {
    u64 v[N];
    TLS_EC_INLINE constexpr u64& operator[](std::size_t i) noexcept { return v[i]; }
    TLS_EC_INLINE constexpr const u64& operator[](std::size_t i) const noexcept { return v[i]; }
    constexpr u64* data() noexcept { return v; }
    constexpr const u64* data() const noexcept { return v; }
};

// ---------------------------------------------------------------- constants

constexpr u64 HexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<u64>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<u64>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<u64>(c - 'a' + 10);
    return 0;
}

template <std::size_t N>
constexpr Limbs<N> FromHex(std::string_view hex) {
    Limbs<N> r{};
    std::size_t bit = 0;
    for (std::size_t i = hex.size(); i-- > 0;) {
        r[bit / 64] |= HexDigit(hex[i]) << (bit % 64);
        bit += 4;
    }
    return r;
}

// ---------------------------------------------------------------- field

template <std::size_t N>
struct Field {
    Limbs<N> p{};
    u64 n0 = 0;       // -p^-1 mod 2^64
    Limbs<N> one{};   // 1 in the field's representation (R mod p for Montgomery)
    Limbs<N> r2{};    // converts into that representation (R^2 mod p)
};

// a + b mod p for a, b < p; no branch on the values.
template <std::size_t N>
constexpr Limbs<N> AddMod(const Limbs<N>& a, const Limbs<N>& b, const Limbs<N>& p) {
    Limbs<N> r{}, t{};
    u64 carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
        r[i] = static_cast<u64>(s);
        carry = static_cast<u64>(s >> 64);
    }
    u64 borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 d = static_cast<u128>(r[i]) - p[i] - borrow;
        t[i] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 64) & 1;
    }
    const u64 mask = static_cast<u64>(0) - (carry | (borrow ^ 1));
    for (std::size_t i = 0; i < N; ++i) r[i] = (t[i] & mask) | (r[i] & ~mask);
    return r;
}

template <std::size_t N>
constexpr Limbs<N> SubMod(const Limbs<N>& a, const Limbs<N>& b, const Limbs<N>& p) {
    Limbs<N> r{};
    u64 borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
        r[i] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 64) & 1;
    }
    const u64 mask = static_cast<u64>(0) - borrow;
    u64 carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 s = static_cast<u128>(r[i]) + (p[i] & mask) + carry;
        r[i] = static_cast<u64>(s);
        carry = static_cast<u64>(s >> 64);
    }
    return r;
}

// Montgomery product a * b / R mod p (CIOS), for a, b < p.
template <std::size_t N>
constexpr Limbs<N> MontMul(const Limbs<N>& a, const Limbs<N>& b, const Field<N>& f) {
    u64 t[N + 2] = {};
    for (std::size_t i = 0; i < N; ++i) {
        u64 c = 0;
        for (std::size_t j = 0; j < N; ++j) {
            const u128 s = static_cast<u128>(a[j]) * b[i] + t[j] + c;
            t[j] = static_cast<u64>(s);
            c = static_cast<u64>(s >> 64);
        }
        u128 s = static_cast<u128>(t[N]) + c;
        t[N] = static_cast<u64>(s);
        t[N + 1] = static_cast<u64>(s >> 64);

        const u64 m = t[0] * f.n0;
        s = static_cast<u128>(m) * f.p[0] + t[0];
        c = static_cast<u64>(s >> 64);
        for (std::size_t j = 1; j < N; ++j) {
            s = static_cast<u128>(m) * f.p[j] + t[j] + c;
            t[j - 1] = static_cast<u64>(s);
            c = static_cast<u64>(s >> 64);
        }
        s = static_cast<u128>(t[N]) + c;
        t[N - 1] = static_cast<u64>(s);
        t[N] = t[N + 1] + static_cast<u64>(s >> 64);
    }
    // t < 2p: subtract p once, keep the difference unless it went negative.
    Limbs<N> r{}, d{};
    u64 borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 x = static_cast<u128>(t[i]) - f.p[i] - borrow;
        d[i] = static_cast<u64>(x);
        borrow = static_cast<u64>(x >> 64) & 1;
    }
    const u64 useDiff = ((t[N] | (static_cast<u64>(0) - t[N])) >> 63) | (borrow ^ 1);
    const u64 mask = static_cast<u64>(0) - useDiff;
    for (std::size_t i = 0; i < N; ++i) r[i] = (d[i] & mask) | (t[i] & ~mask);
    return r;
}

// P-521: p = 2^521 - 1 allows a plain product and two folds instead of a
// Montgomery reduction; elements are then kept in ordinary form.
constexpr Limbs<9> MulP521(const Limbs<9>& a, const Limbs<9>& b) {
    u64 t[18] = {};
    for (std::size_t i = 0; i < 9; ++i) {
        u64 c = 0;
        for (std::size_t j = 0; j < 9; ++j) {
            const u128 s = static_cast<u128>(a[i]) * b[j] + t[i + j] + c;
            t[i + j] = static_cast<u64>(s);
            c = static_cast<u64>(s >> 64);
        }
        t[i + 9] = c;
    }
    // t = lo + 2^521 * hi, and 2^521 = 1 (mod p).
    Limbs<9> r{};
    u64 carry = 0;
    for (std::size_t j = 0; j < 9; ++j) {
        const u64 hi = (t[8 + j] >> 9) | (t[9 + j] << 55);
        const u64 lo = j < 8 ? t[j] : (t[8] & 0x1FF);
        const u128 s = static_cast<u128>(lo) + hi + carry;
        r[j] = static_cast<u64>(s);
        carry = static_cast<u64>(s >> 64);
    }
    // r < 2^522: fold the bit above 2^521 back in once more.
    u64 top = r[8] >> 9;
    r[8] &= 0x1FF;
    for (std::size_t j = 0; j < 9; ++j) {
        const u128 s = static_cast<u128>(r[j]) + top;
        r[j] = static_cast<u64>(s);
        top = static_cast<u64>(s >> 64);
    }
    // r <= p now; p itself stands for 0.
    Limbs<9> d{};
    u64 borrow = 0;
    for (std::size_t j = 0; j < 9; ++j) {
        const u64 pj = j < 8 ? ~static_cast<u64>(0) : 0x1FF;
        const u128 x = static_cast<u128>(r[j]) - pj - borrow;
        d[j] = static_cast<u64>(x);
        borrow = static_cast<u64>(x >> 64) & 1;
    }
    const u64 mask = static_cast<u64>(0) - (borrow ^ 1);
    for (std::size_t j = 0; j < 9; ++j) r[j] = (d[j] & mask) | (r[j] & ~mask);
    return r;
}

// The field product in the curve's representation.
template <std::size_t N>
constexpr Limbs<N> FieldMul(const Limbs<N>& a, const Limbs<N>& b, const Field<N>& f) {
    if constexpr (N == 9)
        return MulP521(a, b);
    else
        return MontMul(a, b, f);
}

template <std::size_t N>
constexpr Field<N> MakeField(std::string_view pHex) {
    Field<N> f;
    f.p = FromHex<N>(pHex);
    if constexpr (N == 9) {
        // Ordinary representation: the conversions multiply by 1.
        f.one = Limbs<N>{};
        f.one[0] = 1;
        f.r2 = f.one;
        return f;
    }
    u64 inv = 1;  // Newton iteration for p^-1 mod 2^64: each step doubles the good bits
    for (int i = 0; i < 6; ++i) inv *= 2 - f.p[0] * inv;
    f.n0 = static_cast<u64>(0) - inv;
    Limbs<N> x{};
    x[0] = 1;
    for (std::size_t i = 0; i < 64 * N; ++i) x = AddMod(x, x, f.p);
    f.one = x;
    for (std::size_t i = 0; i < 64 * N; ++i) x = AddMod(x, x, f.p);
    f.r2 = x;
    return f;
}

// ---------------------------------------------------------------- curves

template <std::size_t N>
struct Curve {
    Field<N> f;
    Limbs<N> b;       // Montgomery form
    Limbs<N> gx, gy;  // Montgomery form
    Limbs<N> n;       // group order, plain
    std::size_t fieldBytes;
    ECgroup group;
};

template <std::size_t N>
constexpr Curve<N> MakeCurve(ECgroup g, std::size_t fieldBytes, std::string_view p, std::string_view b,
                             std::string_view n, std::string_view gx, std::string_view gy) {
    Curve<N> c{};
    c.f = MakeField<N>(p);
    c.b = FieldMul(FromHex<N>(b), c.f.r2, c.f);
    c.gx = FieldMul(FromHex<N>(gx), c.f.r2, c.f);
    c.gy = FieldMul(FromHex<N>(gy), c.f.r2, c.f);
    c.n = FromHex<N>(n);
    c.fieldBytes = fieldBytes;
    c.group = g;
    return c;
}

// SEC 2 domain parameters; a = p - 3 for all three.
constexpr Curve<4> kP256 = MakeCurve<4>(
    ECgroup::secp256r1, 32, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
    "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
    "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
    "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");

constexpr Curve<6> kP384 = MakeCurve<6>(
    ECgroup::secp384r1, 48,
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
    "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973",
    "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
    "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F");

constexpr Curve<9> kP521 = MakeCurve<9>(
    ECgroup::secp521r1, 66,
    "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFF",
    "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573DF8"
    "83D2C34F1EF451FD46B503F00",
    "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB5C9B8"
    "899C47AEBB6FB71E91386409",
    "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B3C"
    "1856A429BF97E7E31C2E5BD66",
    "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353C708"
    "6A272C24088BE94769FD16650");

// ---------------------------------------------------------------- byte forms

template <std::size_t N>
Limbs<N> LimbsFromBytes(const std::uint8_t* in, std::size_t len) {
    Limbs<N> r{};
    for (std::size_t i = 0; i < len; ++i) {
        const std::size_t bit = 8 * (len - 1 - i);
        r[bit / 64] |= static_cast<u64>(in[i]) << (bit % 64);
    }
    return r;
}

template <std::size_t N>
void LimbsToBytes(const Limbs<N>& a, std::uint8_t* out, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        const std::size_t bit = 8 * (len - 1 - i);
        out[i] = static_cast<std::uint8_t>(a[bit / 64] >> (bit % 64));
    }
}

// a < b, time independent of the values.
template <std::size_t N>
u64 LessThan(const Limbs<N>& a, const Limbs<N>& b) {
    u64 borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
        borrow = static_cast<u64>(d >> 64) & 1;
    }
    return borrow;
}

template <std::size_t N>
u64 IsZeroLimbs(const Limbs<N>& a) {
    u64 acc = 0;
    for (std::size_t i = 0; i < N; ++i) acc |= a[i];
    return TLSConstTime::IsZero64(acc) & 1;
}

// ---------------------------------------------------------------- points

// Homogeneous projective coordinates (X:Y:Z) in Montgomery form; the
// identity is (0:1:0). The formulas below are the complete ones of Renes,
// Costello and Batina (2016) for a = -3: they are correct for every pair of
// inputs, identity and doubling included, so no input decides a branch.
template <std::size_t N>
struct Point {
    Limbs<N> X, Y, Z;
};

template <std::size_t N>
class Arith {
public:
    explicit Arith(const Curve<N>& c) : c_(c) {}

    TLS_EC_INLINE Limbs<N> Mul(const Limbs<N>& a, const Limbs<N>& b) const { return FieldMul(a, b, c_.f); }
    TLS_EC_INLINE Limbs<N> Add(const Limbs<N>& a, const Limbs<N>& b) const { return AddMod(a, b, c_.f.p); }
    TLS_EC_INLINE Limbs<N> Sub(const Limbs<N>& a, const Limbs<N>& b) const { return SubMod(a, b, c_.f.p); }
    Limbs<N> ToMont(const Limbs<N>& a) const { return Mul(a, c_.f.r2); }
    Limbs<N> FromMont(const Limbs<N>& a) const {
        Limbs<N> one{};
        one[0] = 1;
        return Mul(a, one);
    }

    // a^(p-2): the exponent is public, so its bits may steer the loop.
    Limbs<N> Invert(const Limbs<N>& a) const {
        Limbs<N> e = c_.f.p;
        u64 borrow = 2;
        for (std::size_t i = 0; i < N && borrow; ++i) {
            const u64 old = e[i];
            e[i] = old - borrow;
            borrow = old < borrow ? 1 : 0;
        }
        Limbs<N> r = c_.f.one;
        for (std::size_t i = 64 * N; i-- > 0;) {
            r = Mul(r, r);
            if ((e[i / 64] >> (i % 64)) & 1) r = Mul(r, a);
        }
        return r;
    }

    Point<N> Identity() const { return {Limbs<N>{}, c_.f.one, Limbs<N>{}}; }

    Point<N> Generator() const { return {c_.gx, c_.gy, c_.f.one}; }

    Point<N> AddPoints(const Point<N>& P, const Point<N>& Q) const {
        const auto& X1 = P.X; const auto& Y1 = P.Y; const auto& Z1 = P.Z;
        const auto& X2 = Q.X; const auto& Y2 = Q.Y; const auto& Z2 = Q.Z;
        const auto& b = c_.b;
        Limbs<N> t0 = Mul(X1, X2), t1 = Mul(Y1, Y2), t2 = Mul(Z1, Z2);
        Limbs<N> t3 = Add(X1, Y1), t4 = Add(X2, Y2);
        t3 = Mul(t3, t4);
        t4 = Add(t0, t1);
        t3 = Sub(t3, t4);
        t4 = Add(Y1, Z1);
        Limbs<N> X3 = Add(Y2, Z2);
        t4 = Mul(t4, X3);
        X3 = Add(t1, t2);
        t4 = Sub(t4, X3);
        X3 = Add(X1, Z1);
        Limbs<N> Y3 = Add(X2, Z2);
        X3 = Mul(X3, Y3);
        Y3 = Add(t0, t2);
        Y3 = Sub(X3, Y3);
        Limbs<N> Z3 = Mul(b, t2);
        X3 = Sub(Y3, Z3);
        Z3 = Add(X3, X3);
        X3 = Add(X3, Z3);
        Z3 = Sub(t1, X3);
        X3 = Add(t1, X3);
        Y3 = Mul(b, Y3);
        t1 = Add(t2, t2);
        t2 = Add(t1, t2);
        Y3 = Sub(Y3, t2);
        Y3 = Sub(Y3, t0);
        t1 = Add(Y3, Y3);
        Y3 = Add(t1, Y3);
        t1 = Add(t0, t0);
        t0 = Add(t1, t0);
        t0 = Sub(t0, t2);
        t1 = Mul(t4, Y3);
        t2 = Mul(t0, Y3);
        Y3 = Mul(X3, Z3);
        Y3 = Add(Y3, t2);
        X3 = Mul(t3, X3);
        X3 = Sub(X3, t1);
        Z3 = Mul(t4, Z3);
        t1 = Mul(t3, t0);
        Z3 = Add(Z3, t1);
        return {X3, Y3, Z3};
    }

    Point<N> DoublePoint(const Point<N>& P) const {
        const auto& X = P.X; const auto& Y = P.Y; const auto& Z = P.Z;
        const auto& b = c_.b;
        Limbs<N> t0 = Mul(X, X), t1 = Mul(Y, Y), t2 = Mul(Z, Z);
        Limbs<N> t3 = Mul(X, Y);
        t3 = Add(t3, t3);
        Limbs<N> Z3 = Mul(X, Z);
        Z3 = Add(Z3, Z3);
        Limbs<N> Y3 = Mul(b, t2);
        Y3 = Sub(Y3, Z3);
        Limbs<N> X3 = Add(Y3, Y3);
        Y3 = Add(X3, Y3);
        X3 = Sub(t1, Y3);
        Y3 = Add(t1, Y3);
        Y3 = Mul(X3, Y3);
        X3 = Mul(X3, t3);
        t3 = Add(t2, t2);
        t2 = Add(t2, t3);
        Z3 = Mul(b, Z3);
        Z3 = Sub(Z3, t2);
        Z3 = Sub(Z3, t0);
        t3 = Add(Z3, Z3);
        Z3 = Add(Z3, t3);
        t3 = Add(t0, t0);
        t0 = Add(t3, t0);
        t0 = Sub(t0, t2);
        t0 = Mul(t0, Z3);
        Y3 = Add(Y3, t0);
        t0 = Mul(Y, Z);
        t0 = Add(t0, t0);
        Z3 = Mul(t0, Z3);
        X3 = Sub(X3, Z3);
        Z3 = Mul(t0, t1);
        Z3 = Add(Z3, Z3);
        Z3 = Add(Z3, Z3);
        return {X3, Y3, Z3};
    }

    // k * P with a 4-bit fixed window; every window costs four doublings,
    // one addition and a scan of the whole table, whatever the scalar.
    Point<N> ScalarMul(const std::uint8_t* scalar, std::size_t len, const Point<N>& P) const {
        std::array<Point<N>, 16> table;
        table[0] = Identity();
        table[1] = P;
        for (std::size_t i = 2; i < 16; ++i)
            table[i] = (i % 2 == 0) ? DoublePoint(table[i / 2]) : AddPoints(table[i - 1], P);
        Point<N> R = Identity();
        for (std::size_t i = 0; i < 2 * len; ++i) {
            const std::uint32_t nibble = (i % 2 == 0) ? (scalar[i / 2] >> 4) : (scalar[i / 2] & 0x0F);
            if (i != 0)
                for (int k = 0; k < 4; ++k) R = DoublePoint(R);
            R = AddPoints(R, Lookup(table, nibble));
        }
        platform::SecureWipe(table.data(), sizeof(table));
        return R;
    }

    // Affine coordinates (plain form); FALSE for the identity.
    bool ToAffine(const Point<N>& P, Limbs<N>& x, Limbs<N>& y) const {
        if (IsZeroLimbs(P.Z)) return false;
        const Limbs<N> zi = Invert(P.Z);
        x = FromMont(Mul(P.X, zi));
        y = FromMont(Mul(P.Y, zi));
        return true;
    }

    // y^2 = x^3 - 3x + b for plain x, y < p.
    bool OnCurve(const Limbs<N>& x, const Limbs<N>& y) const {
        const Limbs<N> mx = ToMont(x), my = ToMont(y);
        const Limbs<N> lhs = Mul(my, my);
        Limbs<N> rhs = Mul(Mul(mx, mx), mx);
        const Limbs<N> three = Add(Add(mx, mx), mx);
        rhs = Add(Sub(rhs, three), c_.b);
        Limbs<N> diff{};
        for (std::size_t i = 0; i < N; ++i) diff[i] = lhs[i] ^ rhs[i];
        return IsZeroLimbs(diff) != 0;
    }

    const Curve<N>& curve() const { return c_; }

private:
    static Point<N> Lookup(const std::array<Point<N>, 16>& table, std::uint32_t index) {
        Point<N> r{};
        for (std::uint32_t k = 0; k < 16; ++k) {
            const u64 mask = static_cast<u64>(0) - (TLSConstTime::IsEqual(k, index) & 1);
            for (std::size_t i = 0; i < N; ++i) {
                r.X[i] |= table[k].X[i] & mask;
                r.Y[i] |= table[k].Y[i] & mask;
                r.Z[i] |= table[k].Z[i] & mask;
            }
        }
        return r;
    }

    const Curve<N>& c_;
};

// ---------------------------------------------------------------- per curve

template <std::size_t N>
bool DecodePoint(const Arith<N>& A, std::span<const std::uint8_t> in, Point<N>& P) {
    const std::size_t fb = A.curve().fieldBytes;
    if (in.size() != 1 + 2 * fb || in[0] != 0x04) return false;
    const Limbs<N> x = LimbsFromBytes<N>(in.data() + 1, fb);
    const Limbs<N> y = LimbsFromBytes<N>(in.data() + 1 + fb, fb);
    if (!LessThan(x, A.curve().f.p) || !LessThan(y, A.curve().f.p)) return false;
    if (!A.OnCurve(x, y)) return false;
    P = {A.ToMont(x), A.ToMont(y), A.curve().f.one};
    return true;
}

template <std::size_t N>
bool EncodePoint(const Arith<N>& A, const Point<N>& P, Bytes& out) {
    Limbs<N> x, y;
    if (!A.ToAffine(P, x, y)) return false;
    const std::size_t fb = A.curve().fieldBytes;
    out.assign(1 + 2 * fb, 0);
    out[0] = 0x04;
    LimbsToBytes(x, out.data() + 1, fb);
    LimbsToBytes(y, out.data() + 1 + fb, fb);
    return true;
}

// Scalar as a fixed-length big-endian buffer; FALSE unless 0 < k < n.
template <std::size_t N>
bool LoadScalar(const Curve<N>& c, std::span<const std::uint8_t> in, SecretBytes& k) {
    if (in.empty() || in.size() > c.fieldBytes) return false;
    k.assign(c.fieldBytes, 0);
    std::memcpy(k.data() + (c.fieldBytes - in.size()), in.data(), in.size());
    Limbs<N> v = LimbsFromBytes<N>(k.data(), k.size());
    const bool ok = !IsZeroLimbs(v) && LessThan(v, c.n);
    platform::SecureWipe(v.data(), sizeof(v));
    return ok;
}

template <std::size_t N>
bool DoPublic(const Curve<N>& c, std::span<const std::uint8_t> priv, Bytes& pub) {
    Arith<N> A(c);
    SecretBytes k;
    if (!LoadScalar(c, priv, k)) return false;
    Point<N> R = A.ScalarMul(k.data(), k.size(), A.Generator());
    const bool ok = EncodePoint(A, R, pub);
    platform::SecureWipe(&R, sizeof(R));
    return ok;
}

template <std::size_t N>
bool DoMultiply(const Curve<N>& c, std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> point,
                Bytes& out) {
    Arith<N> A(c);
    Point<N> P;
    if (!DecodePoint(A, point, P)) return false;
    if (scalar.empty() || scalar.size() > c.fieldBytes) return false;
    SecretBytes k(c.fieldBytes, 0);
    std::memcpy(k.data() + (c.fieldBytes - scalar.size()), scalar.data(), scalar.size());
    Point<N> R = A.ScalarMul(k.data(), k.size(), P);
    const bool ok = EncodePoint(A, R, out);
    platform::SecureWipe(&R, sizeof(R));
    return ok;
}

template <std::size_t N>
bool DoShared(const Curve<N>& c, std::span<const std::uint8_t> priv, std::span<const std::uint8_t> peer,
              SecretBytes& secret) {
    Arith<N> A(c);
    Point<N> P;
    if (!DecodePoint(A, peer, P)) return false;
    SecretBytes k;
    if (!LoadScalar(c, priv, k)) return false;
    Point<N> R = A.ScalarMul(k.data(), k.size(), P);
    Limbs<N> x, y;
    const bool ok = A.ToAffine(R, x, y);
    if (ok) {
        secret.assign(c.fieldBytes, 0);
        LimbsToBytes(x, secret.data(), c.fieldBytes);
    }
    platform::SecureWipe(&R, sizeof(R));
    platform::SecureWipe(x.data(), sizeof(x));
    platform::SecureWipe(y.data(), sizeof(y));
    return ok;
}

template <std::size_t N>
bool DoKeyPair(const Curve<N>& c, SecretBytes& priv, Bytes& pub) {
    // Bit length of n - 1 decides the top mask; draws outside 1..n-1 are
    // thrown away, so the scalar is uniform.
    std::size_t nbits = 64 * N;
    while (nbits > 0 && ((c.n[(nbits - 1) / 64] >> ((nbits - 1) % 64)) & 1) == 0) --nbits;
    const std::size_t excess = 8 * c.fieldBytes - nbits;
    const std::uint8_t topMask = static_cast<std::uint8_t>(0xFF >> excess);
    SecretBytes k(c.fieldBytes);
    for (;;) {
        platform::RandomBytes(k);
        k[0] &= topMask;
        Limbs<N> v = LimbsFromBytes<N>(k.data(), k.size());
        const bool ok = !IsZeroLimbs(v) && LessThan(v, c.n);
        platform::SecureWipe(v.data(), sizeof(v));
        if (ok) break;
    }
    if (!DoPublic(c, k, pub)) return false;
    priv = std::move(k);
    return true;
}

// Dispatch on the group to the curve of the right width.
template <typename F>
bool WithCurve(ECgroup g, F&& f) {
    switch (g) {
        case ECgroup::secp256r1: return f(kP256);
        case ECgroup::secp384r1: return f(kP384);
        case ECgroup::secp521r1: return f(kP521);
        default: return false;
    }
}

struct GroupInfo {
    ECgroup group;
    std::uint16_t code;
    std::string_view name;
};

constexpr GroupInfo kGroups[] = {
    {ECgroup::nogroup, 0, "nogroup"},       {ECgroup::secp256r1, 23, "secp256r1"},
    {ECgroup::secp384r1, 24, "secp384r1"},  {ECgroup::secp521r1, 25, "secp521r1"},
    {ECgroup::x25519, 29, "x25519"},        {ECgroup::x448, 30, "x448"},
    {ECgroup::test1, 0xFE00, "test1"},
};

}  // namespace

// ---------------------------------------------------------------- tables

std::uint16_t GroupCode(ECgroup g) {
    for (const auto& e : kGroups)
        if (e.group == g) return e.code;
    return 0;
}

ECgroup CodeToGroup(std::uint16_t code) {
    if (code == 0) return ECgroup::nogroup;
    for (const auto& e : kGroups)
        if (e.code == code) return e.group;
    return ECgroup::nogroup;
}

bool SupportedGroup(ECgroup g) {
    return g == ECgroup::secp256r1 || g == ECgroup::secp384r1 || g == ECgroup::secp521r1;
}

std::string_view GroupName(ECgroup g) {
    for (const auto& e : kGroups)
        if (e.group == g) return e.name;
    return "???";
}

void AppendGroupName(ECgroup g, std::string& message) { message += GroupName(g); }

std::size_t FieldBytes(ECgroup g) {
    switch (g) {
        case ECgroup::secp256r1: return 32;
        case ECgroup::secp384r1: return 48;
        case ECgroup::secp521r1: return 66;
        default: return 0;
    }
}

std::size_t PointBytes(ECgroup g) {
    const std::size_t fb = FieldBytes(g);
    return fb == 0 ? 0 : 1 + 2 * fb;
}

// ---------------------------------------------------------------- operations

bool PointValid(ECgroup g, std::span<const std::uint8_t> point) {
    return WithCurve(g, [&](const auto& c) {
        Arith A(c);
        decltype(A.Identity()) P;
        return DecodePoint(A, point, P);
    });
}

bool PubPrivPair(ECgroup g, SecretBytes& privateKey, Bytes& publicPoint) {
    return WithCurve(g, [&](const auto& c) { return DoKeyPair(c, privateKey, publicPoint); });
}

bool PublicFromPrivate(ECgroup g, std::span<const std::uint8_t> privateKey, Bytes& publicPoint) {
    return WithCurve(g, [&](const auto& c) { return DoPublic(c, privateKey, publicPoint); });
}

bool ScalarMultiply(ECgroup g, std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> point,
                    Bytes& result) {
    return WithCurve(g, [&](const auto& c) { return DoMultiply(c, scalar, point, result); });
}

bool SharedSecret(ECgroup g, std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> peerPoint,
                  SecretBytes& secret) {
    return WithCurve(g, [&](const auto& c) { return DoShared(c, privateKey, peerPoint, secret); });
}

bool ECDHSrv(TransLog::LogRef logID, ECgroup C, Bytes& DHparams, SecretBytes& server_private) {
    Bytes pub;
    if (!PubPrivPair(C, server_private, pub)) {
        TransLog::LogTransaction(logID, std::string("ECDHSrv: unsupported group ") + std::string(GroupName(C)));
        return false;
    }
    const std::uint16_t code = GroupCode(C);
    DHparams.clear();
    DHparams.push_back(3);  // named_curve
    DHparams.push_back(static_cast<std::uint8_t>(code >> 8));
    DHparams.push_back(static_cast<std::uint8_t>(code));
    DHparams.push_back(static_cast<std::uint8_t>(pub.size()));
    DHparams.insert(DHparams.end(), pub.begin(), pub.end());
    return true;
}

SecretBytes ECDHSrvPart2(ECgroup C, std::span<const std::uint8_t> server_private,
                         std::span<const std::uint8_t> ECdhYc) {
    SecretBytes secret;
    if (!SharedSecret(C, server_private, ECdhYc, secret)) secret.clear();
    return secret;
}

bool ECDHClnt(TransLog::LogRef logID, std::span<const std::uint8_t> buffer, std::size_t& offset, ECgroup& C,
              Bytes& ECDHparams, SecretBytes& premaster, Bytes& dhYc) {
    const std::size_t start = offset;
    if (start > buffer.size() || buffer.size() - start < 4) {
        TransLog::LogTransaction(logID, "ECDHClnt: server key exchange too short");
        return false;
    }
    if (buffer[start] != 3) {
        TransLog::LogTransaction(logID, "ECDHClnt: curve type " + std::to_string(buffer[start]) +
                                            " is not named_curve");
        return false;
    }
    const std::uint16_t code = static_cast<std::uint16_t>(buffer[start + 1] << 8 | buffer[start + 2]);
    const std::size_t plen = buffer[start + 3];
    if (buffer.size() - start - 4 < plen) {
        TransLog::LogTransaction(logID, "ECDHClnt: server point runs past the message");
        return false;
    }
    C = CodeToGroup(code);
    if (!SupportedGroup(C)) {
        TransLog::LogTransaction(logID, "ECDHClnt: unsupported curve " + std::to_string(code));
        return false;
    }
    const auto point = buffer.subspan(start + 4, plen);
    if (!PointValid(C, point)) {
        TransLog::LogTransaction(logID, "ECDHClnt: server point is not on the curve");
        return false;
    }
    SecretBytes priv;
    Bytes pub;
    if (!PubPrivPair(C, priv, pub) || !SharedSecret(C, priv, point, premaster)) return false;
    ECDHparams.assign(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                      buffer.begin() + static_cast<std::ptrdiff_t>(start + 4 + plen));
    dhYc = std::move(pub);
    offset = start + 4 + plen;
    return true;
}

}  // namespace TLSECgroups
