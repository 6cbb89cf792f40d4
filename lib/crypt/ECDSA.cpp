// ECDSA over the curve arithmetic of ECCurves, with RFC 6979 nonces.
#include "ECDSA.h"

#include <array>
#include <cstring>

#include "HMACG.h"
#include "OSRandom.h"
#include "SecretMarks.h"
#include "Wipe.h"

namespace ECDSA {

namespace {

using HashAlgs::HashAlgorithm;

bool MacFor(HashAlgorithm h, HMACtype::HMACType& t) {
    switch (h) {
        case HashAlgorithm::sha1: t = HMACtype::HMACType::hmacsha1; return true;
        case HashAlgorithm::sha2_256: t = HMACtype::HMACType::hmacsha256; return true;
        case HashAlgorithm::sha2_384: t = HMACtype::HMACType::hmacsha384; return true;
        case HashAlgorithm::sha2_512: t = HMACtype::HMACType::hmacsha512; return true;
        default: return false;
    }
}

// bits2int (RFC 6979 section 2.3.2): the leftmost orderBits bits of b as a
// FieldBytes-long big-endian number (not reduced).
SecretBytes Bits2Int(CurveId c, std::span<const std::uint8_t> b) {
    const ECCurves::Descriptor& d = ECCurves::Describe(c);
    const std::size_t qbytes = (d.orderBits + 7) / 8;
    SecretBytes out(d.fieldBytes, 0);
    if (8 * b.size() <= d.orderBits) {
        std::memcpy(out.data() + (d.fieldBytes - b.size()), b.data(), b.size());
        return out;
    }
    // Keep qbytes bytes, then drop the bits beyond orderBits by a right shift.
    std::memcpy(out.data() + (d.fieldBytes - qbytes), b.data(), qbytes);
    const unsigned shift = static_cast<unsigned>(8 * qbytes - d.orderBits);
    if (shift != 0) {
        for (std::size_t i = out.size(); i-- > 0;) {
            const unsigned prev = i > 0 ? out[i - 1] : 0;
            out[i] = static_cast<std::uint8_t>((out[i] >> shift) | (prev << (8 - shift)));
        }
    }
    return out;
}

// The HMAC generator of RFC 6979 section 3.2, steps b to h.
class NonceGenerator {
public:
    NonceGenerator(HMACtype::HMACType mac, std::size_t hlen) : mac_(mac), hlen_(hlen), K_(hlen, 0), V_(hlen, 1) {}

    void Seed(std::span<const std::uint8_t> x, std::span<const std::uint8_t> h, std::span<const std::uint8_t> extra) {
        for (std::uint8_t round : {0x00, 0x01}) {
            Mac(K_, {V_, std::span<const std::uint8_t>(&round, 1), x, h, extra});
            Mac(V_, {V_});
        }
    }

    // The next candidate T of at least `bytes` bytes (step h.2); a caller
    // that refuses it calls Reject before the next one (step h.3).
    SecretBytes Next(std::size_t bytes) {
        SecretBytes T;
        while (T.size() < bytes) {
            Mac(V_, {V_});
            T.insert(T.end(), V_.begin(), V_.end());
        }
        return T;
    }

    void Reject() {
        const std::uint8_t zero = 0;
        Mac(K_, {V_, std::span<const std::uint8_t>(&zero, 1)});
        Mac(V_, {V_});
    }

private:
    // out := HMAC_K(parts...)
    void Mac(SecretBytes& out, std::initializer_list<std::span<const std::uint8_t>> parts) {
        HMACG::HMAC_context ctx = HMACG::HMAC_Init(mac_, K_);
        for (const auto& p : parts) HMACG::HMAC_Update(ctx, p);
        std::array<std::uint8_t, HashAlgs::MaxHashLength> buf{};
        HMACG::HMAC_Final(ctx, std::span<std::uint8_t>(buf.data(), hlen_));
        out.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(hlen_));
        platform::SecureWipe(buf.data(), buf.size());
    }

    HMACtype::HMACType mac_;
    std::size_t hlen_;
    SecretBytes K_, V_;
};

// A blinding factor must be invertible; the verdict says nothing about the nonce.
bool BlindUsable(CurveId c, std::span<const std::uint8_t> b) {
    bool usable = ECCurves::InOrderRange(c, b);
    SecretMarks::Public(&usable, sizeof usable);
    return usable;
}

bool IsZero(std::span<const std::uint8_t> a) {
    std::uint8_t acc = 0;
    for (std::uint8_t b : a) acc |= b;
    return acc == 0;
}

void AppendInteger(Bytes& out, std::span<const std::uint8_t> v) {
    std::size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0) ++i;  // minimal: no leading zero bytes
    const bool pad = v.empty() || (v[i] & 0x80) != 0;
    const std::size_t len = (v.empty() ? 0 : v.size() - i) + (pad ? 1 : 0);
    out.push_back(0x02);
    out.push_back(static_cast<std::uint8_t>(len));
    if (pad) out.push_back(0);
    if (!v.empty()) out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
}

// A DER length at pos (short form, or long form only where needed).
bool ReadLength(std::span<const std::uint8_t> der, std::size_t& pos, std::size_t& len) {
    if (pos >= der.size()) return false;
    const std::uint8_t first = der[pos++];
    if (first < 0x80) {
        len = first;
        return true;
    }
    if (first != 0x81 || pos >= der.size()) return false;  // a signature is under 256 bytes
    len = der[pos++];
    return len >= 0x80;
}

// A non-negative minimal INTEGER as fieldBytes big-endian bytes.
bool ReadInteger(std::span<const std::uint8_t> der, std::size_t& pos, std::size_t fieldBytes, Bytes& v) {
    std::size_t len = 0;
    if (pos >= der.size() || der[pos++] != 0x02 || !ReadLength(der, pos, len)) return false;
    if (len == 0 || len > der.size() - pos) return false;
    auto body = der.subspan(pos, len);
    pos += len;
    if (body[0] & 0x80) return false;                                    // negative
    if (body.size() > 1 && body[0] == 0 && (body[1] & 0x80) == 0) return false;  // not minimal
    if (body[0] == 0) body = body.subspan(1);
    if (body.size() > fieldBytes) return false;
    v.assign(fieldBytes, 0);
    std::copy(body.begin(), body.end(), v.end() - static_cast<std::ptrdiff_t>(body.size()));
    return true;
}

}  // namespace

HashAlgs::HashAlgorithm CurveHash(CurveId c) {
    switch (c) {
        case CurveId::P256: return HashAlgorithm::sha2_256;
        case CurveId::P384: return HashAlgorithm::sha2_384;
        default: return HashAlgorithm::sha2_512;
    }
}

bool SignDigest(CurveId c, HashAlgorithm hash, std::span<const std::uint8_t> privateKey,
                std::span<const std::uint8_t> digest, std::span<const std::uint8_t> extraEntropy, Bytes& signature) {
    HMACtype::HMACType mac;
    bool keyValid = ECCurves::InOrderRange(c, privateKey);
    SecretMarks::Public(&keyValid, sizeof keyValid);  // a verdict on the key, not the key
    if (!MacFor(hash, mac) || digest.empty() || !keyValid) return false;
    const std::size_t fb = ECCurves::FieldBytes(c);
    const SecretBytes x = ECCurves::OrderReduce(c, privateKey);  // int2octets(x): the key at full length
    const SecretBytes e = ECCurves::OrderReduce(c, Bits2Int(c, digest));

    NonceGenerator gen(mac, HashAlgs::HashLength(hash));
    gen.Seed(x, e, extraEntropy);  // bits2octets(h1) is e written out
    const std::size_t qbytes = (ECCurves::Describe(c).orderBits + 7) / 8;
    for (;;) {
        const SecretBytes k = Bits2Int(c, gen.Next(qbytes));
        bool usable = ECCurves::InOrderRange(c, k);
        SecretMarks::Public(&usable, sizeof usable);  // a refused candidate is never used
        if (!usable) {
            gen.Reject();
            continue;
        }
        Bytes R;
        if (!ECCurves::PublicFromPrivate(c, k, R)) return false;
        const SecretBytes r = ECCurves::OrderReduce(c, std::span<const std::uint8_t>(R).subspan(1, fb));
        // k^-1 = b (kb)^-1: the variable-time inversion sees only kb, uniform for a uniform
        // secret b. b is the generator's next output rather than the OS's, which saves a
        // system call per signature.
        SecretBytes b;
        do {
            b = ECCurves::OrderReduce(c, Bits2Int(c, gen.Next(qbytes)));
        } while (!BlindUsable(c, b));
        const SecretBytes kb = ECCurves::OrderMul(c, k, b);
        SecretMarks::Public(kb.data(), kb.size());  // uniform and independent of k
        const SecretBytes kInverse = ECCurves::OrderMul(c, ECCurves::OrderInvertPublic(c, kb), b);
        // s = k^-1 (e + r x) mod n
        const SecretBytes s = ECCurves::OrderMul(c, kInverse, ECCurves::OrderAdd(c, e, ECCurves::OrderMul(c, r, x)));
        // r and s are the signature: public from here on.
        SecretMarks::Public(r.data(), r.size());
        SecretMarks::Public(s.data(), s.size());
        if (IsZero(r) || IsZero(s)) {  // probability about 2^-256: take the next nonce
            gen.Reject();
            continue;
        }
        signature = EncodeSignature(r, s);
        return true;
    }
}

bool Sign(CurveId c, std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> message,
          Bytes& signature) {
    const HashAlgorithm h = CurveHash(c);
    std::array<std::uint8_t, HashAlgs::MaxHashLength> digest{};
    const std::size_t dlen = HashAlgs::HashData(h, message, digest);
    std::array<std::uint8_t, 32> fresh{};
    platform::RandomBytes(fresh);
    const bool ok = SignDigest(c, h, privateKey, std::span<const std::uint8_t>(digest.data(), dlen), fresh, signature);
    platform::SecureWipe(fresh.data(), fresh.size());
    return ok;
}

bool VerifyDigest(CurveId c, std::span<const std::uint8_t> publicPoint, std::span<const std::uint8_t> digest,
                  std::span<const std::uint8_t> signature) {
    Bytes r, s;
    if (digest.empty() || !DecodeSignature(c, signature, r, s)) return false;
    if (!ECCurves::InOrderRange(c, r) || !ECCurves::InOrderRange(c, s)) return false;
    const SecretBytes e = ECCurves::OrderReduce(c, Bits2Int(c, digest));
    const SecretBytes w = ECCurves::OrderInvertPublic(c, s);
    return ECCurves::CombinationMatchesX(c, ECCurves::OrderMul(c, e, w), ECCurves::OrderMul(c, r, w), publicPoint, r);
}

bool Verify(CurveId c, std::span<const std::uint8_t> publicPoint, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
    std::array<std::uint8_t, HashAlgs::MaxHashLength> digest{};
    const std::size_t dlen = HashAlgs::HashData(CurveHash(c), message, digest);
    return VerifyDigest(c, publicPoint, std::span<const std::uint8_t>(digest.data(), dlen), signature);
}

Bytes EncodeSignature(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
    Bytes body;
    AppendInteger(body, r);
    AppendInteger(body, s);
    Bytes out{0x30};
    if (body.size() >= 0x80) out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bool DecodeSignature(CurveId c, std::span<const std::uint8_t> der, Bytes& r, Bytes& s) {
    std::size_t pos = 0, len = 0;
    if (der.empty() || der[pos++] != 0x30 || !ReadLength(der, pos, len) || len != der.size() - pos) return false;
    const std::size_t fb = ECCurves::FieldBytes(c);
    return ReadInteger(der, pos, fb, r) && ReadInteger(der, pos, fb, s) && pos == der.size();
}

}  // namespace ECDSA
