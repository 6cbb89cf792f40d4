// Finite-field Diffie-Hellman for the DH and DHE suites.
#include "TLSDiffieHellman.h"

#include <string>

#include "BigNum.h"
#include "OSRandom.h"
#include "TLSBase.h"
#include "TLSWire.h"

namespace TLSDiffieHellman {

namespace {

// RFC 3526 §3, 2048-bit MODP group.
constexpr std::uint8_t kGroup14[256] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34, 0xC4, 0xC6,
    0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74, 0x02, 0x0B, 0xBE, 0xA6,
    0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD, 0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A,
    0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37, 0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45,
    0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6, 0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF,
    0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED, 0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11,
    0x7C, 0x4B, 0x1F, 0xE6, 0x49, 0x28, 0x66, 0x51, 0xEC, 0xE4, 0x5B, 0x3D, 0xC2, 0x00, 0x7C, 0xB8, 0xA1, 0x63,
    0xBF, 0x05, 0x98, 0xDA, 0x48, 0x36, 0x1C, 0x55, 0xD3, 0x9A, 0x69, 0x16, 0x3F, 0xA8, 0xFD, 0x24, 0xCF, 0x5F,
    0x83, 0x65, 0x5D, 0x23, 0xDC, 0xA3, 0xAD, 0x96, 0x1C, 0x62, 0xF3, 0x56, 0x20, 0x85, 0x52, 0xBB, 0x9E, 0xD5,
    0x29, 0x07, 0x70, 0x96, 0x96, 0x6D, 0x67, 0x0C, 0x35, 0x4E, 0x4A, 0xBC, 0x98, 0x04, 0xF1, 0x74, 0x6C, 0x08,
    0xCA, 0x18, 0x21, 0x7C, 0x32, 0x90, 0x5E, 0x46, 0x2E, 0x36, 0xCE, 0x3B, 0xE3, 0x9E, 0x77, 0x2C, 0x18, 0x0E,
    0x86, 0x03, 0x9B, 0x27, 0x83, 0xA2, 0xEC, 0x07, 0xA2, 0x8F, 0xB5, 0xC5, 0x5D, 0xF0, 0x6F, 0x4C, 0x52, 0xC9,
    0xDE, 0x2B, 0xCB, 0xF6, 0x95, 0x58, 0x17, 0x18, 0x39, 0x95, 0x49, 0x7C, 0xEA, 0x95, 0x6A, 0xE5, 0x15, 0xD2,
    0x26, 0x18, 0x98, 0xFA, 0x05, 0x10, 0x15, 0x72, 0x8E, 0x5A, 0x8A, 0xAC, 0xAA, 0x68, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF,
};

// Draws again for 0 and 1: the public value would then be 1 or the generator itself, and anyone
// could read the exponent off it.
SecretBytes NewPrivate() {
    SecretBytes x(PrivateBits / 8);
    do {
        platform::RandomBytes(x);
    } while (BigNum::IsZero(BigNum::BytesBEtoBN(x)) || BigNum::Eq(BigNum::BytesBEtoBN(x), 1));
    return x;
}

// 2 <= y <= p - 2 on big numbers.
bool InRange(const BigNum::BN& p, const BigNum::BN& y) {
    // Two decrements give p - 2, so for p = 23 the accepted values are 2 to 21. The values left
    // out matter: 0, 1 and p - 1 raised to any exponent give only 0, 1 or p - 1, which makes the
    // shared secret guessable.
    BigNum::BN pm2 = BigNum::CopyBN(p);
    BigNum::Decr(pm2);
    BigNum::Decr(pm2);
    BigNum::BN two = BigNum::MakeBignum(2);
    return BigNum::Sign(y) >= 0 && BigNum::Cmp(y, two) >= 0 && BigNum::Cmp(y, pm2) <= 0;
}

// Writes the length big-endian in two bytes, so the 256-byte prime is preceded by 01 00. v must be
// shorter than 65536 bytes, or the upper length bits are lost.
void AppendVector(Bytes& out, std::span<const std::uint8_t> v) {
    out.push_back(static_cast<std::uint8_t>(v.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
}

// The number passes through a plain vector, which does not clear its memory when freed, hence the
// wipe by hand. If the top byte of a 256-byte Z is zero, the result has 255 bytes, and both sides
// must strip alike to derive the same keys.
SecretBytes WithoutLeadingZeros(const BigNum::BN& z) {
    std::vector<std::uint8_t> tmp;
    BigNum::BNtoBytesBE(z, tmp);
    SecretBytes out(tmp.begin(), tmp.end());
    platform::SecureWipe(std::span<std::uint8_t>(tmp));
    return out;
}

}  // namespace

std::span<const std::uint8_t> Group14Prime() noexcept { return kGroup14; }

bool PublicValueValid(std::span<const std::uint8_t> p, std::span<const std::uint8_t> y) {
    return InRange(BigNum::BytesBEtoBN(p), BigNum::BytesBEtoBN(y));
}

// Keeps x in server_private for DHSrvPart2, which needs the same value once the client's Yc has
// arrived.
bool DHSrv(TransLog::LogRef, Bytes& DHparams, SecretBytes& server_private) {
    const BigNum::BN p = BigNum::BytesBEtoBN(kGroup14);
    const BigNum::BN g = BigNum::MakeBignum(2);
    server_private = NewPrivate();
    const BigNum::BN x = BigNum::BytesBEtoBN(server_private);
    const BigNum::BN Ys = BigNum::ModularPower(g, x, p);
    std::vector<std::uint8_t> ys;
    // Fixed width here, unlike the client's Yc: Ys fills 256 bytes even when its leading bytes are
    // zero.
    BigNum::BNtoBytesExact(Ys, sizeof(kGroup14), ys);
    const std::uint8_t gbyte[1] = {2};
    // The order p, g, Ys is the wire order that DHClnt reads back. The block comes to 258 + 3 +
    // 258 = 519 bytes.
    DHparams.clear();
    AppendVector(DHparams, kGroup14);
    AppendVector(DHparams, gbyte);
    AppendVector(DHparams, ys);
    return true;
}

SecretBytes DHSrvPart2(std::span<const std::uint8_t> server_private, std::span<const std::uint8_t> dhYc) {
    const BigNum::BN p = BigNum::BytesBEtoBN(kGroup14);
    const BigNum::BN Yc = BigNum::BytesBEtoBN(dhYc);
    // An empty result is the only sign of failure, so the caller has to test for it before using
    // the secret as key material.
    if (dhYc.empty() || !InRange(p, Yc)) return {};
    const BigNum::BN x = BigNum::BytesBEtoBN(server_private);
    const BigNum::BN Z = BigNum::ModularPower(Yc, x, p);
    if (BigNum::Cmp(Z, BigNum::MakeBignum(1)) <= 0) return {};
    return WithoutLeadingZeros(Z);
}

// The output arguments are written only after the last check, so on FALSE offset, length,
// DHparams, premaster and dh_Yc still hold what the caller passed in.
bool DHClnt(TransLog::LogRef logID, std::span<const std::uint8_t> buffer, std::size_t& offset,
            std::size_t& length, Bytes& DHparams, SecretBytes& premaster, Bytes& dh_Yc) {
    // dh_p, dh_g and dh_Ys (RFC 5246 §7.4.3), each behind a 2-byte length.
    TLSWire::Reader r(offset <= buffer.size() ? buffer.subspan(offset) : std::span<const std::uint8_t>());
    TLSWire::Reader pf, gf, yf;
    if (offset > buffer.size() || !r.Prefixed16(pf) || !r.Prefixed16(gf) || !r.Prefixed16(yf)) {
        TransLog::LogTransaction(logID, "DHClnt: malformed server DH parameters");
        return false;
    }
    // End of the three fields as a position in buffer. With a 600-byte buffer, offset 4 and a
    // 519-byte block, 77 bytes are left and pos is 523.
    const std::size_t pos = buffer.size() - r.Left();
    const BigNum::BN p = BigNum::BytesBEtoBN(pf.Rest());
    const BigNum::BN g = BigNum::BytesBEtoBN(gf.Rest());
    const BigNum::BN Ys = BigNum::BytesBEtoBN(yf.Rest());
    const std::size_t bits = BigNum::Nbits(p);
    // Tested before any exponentiation, so the upper limit also bounds the work a server can
    // demand. An even number of this size cannot be prime.
    if (bits < MinPrimeBits || bits > MaxPrimeBits || !BigNum::IsOdd(p)) {
        TransLog::LogTransaction(logID, "DHClnt: server DH prime of " + std::to_string(bits) + " bits refused");
        return false;
    }
    // g is checked as well as Ys, because the server picks both; with g = 1 the client's public
    // value would be 1 whatever x is.
    if (!InRange(p, g) || !InRange(p, Ys)) {
        TransLog::LogTransaction(logID, "DHClnt: server DH value out of range");
        return false;
    }
    const SecretBytes xb = NewPrivate();
    const BigNum::BN x = BigNum::BytesBEtoBN(xb);
    const BigNum::BN Yc = BigNum::ModularPower(g, x, p);
    const BigNum::BN Z = BigNum::ModularPower(Ys, x, p);
    // The range check does not rule this out: in a group of the server's choosing, Ys may have a
    // small order that divides x, and then Z is 1.
    if (BigNum::Cmp(Z, BigNum::MakeBignum(1)) <= 0) {
        TransLog::LogTransaction(logID, "DHClnt: degenerate shared secret");
        return false;
    }
    // Copied raw instead of being rebuilt from p, g and Ys: the server signed these exact bytes,
    // and re-encoding could drop leading zeros and break the signature check.
    DHparams.assign(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                    buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    std::vector<std::uint8_t> yc;
    BigNum::BNtoBytesBE(Yc, yc);
    // Holds the bare value; unlike the fields written by AppendVector it has no length in front.
    dh_Yc.assign(yc.begin(), yc.end());
    premaster = WithoutLeadingZeros(Z);
    const std::size_t used = pos - offset;
    // Both values are unsigned, so a length smaller than the bytes read is clamped to 0 instead of
    // wrapping to a huge number.
    length = length > used ? length - used : 0;
    offset = pos;
    return true;
}

}  // namespace TLSDiffieHellman
