// EC key containers read with the ASN.1 module's header parser, held to DER:
// definite minimal lengths only, and nothing left over at any level.
#include "ECKeys.h"

#include <algorithm>
#include <array>

#include "ASN1.h"
#include "Base64.h"
#include "Wipe.h"

namespace ECKeys {

namespace {

// Full identifier bytes, with class and constructed bit included, because Next stores the whole
// byte: 0x30 is a constructed SEQUENCE, 0xA0 and 0xA1 are the constructed context tags [0] and
// [1]. ReadECPrivateKey also relies on kTagParams being smaller than kTagPublic.
constexpr std::uint8_t kTagInteger = 0x02, kTagBitString = 0x03, kTagOctetString = 0x04, kTagOid = 0x06,
                       kTagSequence = 0x30, kTagParams = 0xA0, kTagPublic = 0xA1;

// OBJECT IDENTIFIER contents (RFC 5480 section 2.1.1, SEC 2 appendix A.2).
constexpr std::array<std::uint8_t, 7> kEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> kP256Oid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::array<std::uint8_t, 5> kP384Oid = {0x2B, 0x81, 0x04, 0x00, 0x22};
// Recognised solely so that CurveOf can give a more precise reason for refusing it.
constexpr std::array<std::uint8_t, 5> kP521Oid = {0x2B, 0x81, 0x04, 0x00, 0x23};

// A view of one element: content points into the parsed buffer, which must outlive it.
struct Tlv {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> content;
};

// The element at pos, pos moving past it; FALSE for BER-only forms.
bool Next(std::span<const std::uint8_t> buf, std::size_t& pos, Tlv& t) {
    // Parsing advances the copy p, so pos stays where it was when the element is refused.
    ASN1::Header h;
    std::size_t p = pos;
    const std::uint32_t headerSize = ASN1::TypeAndLength(buf, p, h);
    // Type numbers from 31 up need further identifier bytes, which the one-byte tag in Tlv could
    // not hold.
    if (headerSize == 0 || h.varlength || h.type >= 31) return false;
    // One identifier byte plus the shortest length form must account for the whole header. For
    // example, 02 81 05 has a three-byte header, but a length of 5 needs only two, so it is
    // refused.
    if (headerSize != 1 + ASN1::LengthLength(h.length)) return false;  // length not minimal
    t.tag = buf[pos];
    t.content = buf.subspan(p, h.length);
    pos = p + h.length;
    return true;
}

bool Expect(std::span<const std::uint8_t> buf, std::size_t& pos, std::uint8_t tag, Tlv& t) {
    // On a wrong tag pos has already moved past the element, so a caller must give up rather than
    // try another tag at the same place. Optional elements are read with Next and their tag
    // examined afterwards.
    return Next(buf, pos, t) && t.tag == tag;
}

template <std::size_t N>
bool Same(std::span<const std::uint8_t> a, const std::array<std::uint8_t, N>& b) {
    // The four-iterator form compares the lengths too, so an OID that merely begins with b does
    // not match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The curve an ECParameters element names.
bool CurveOf(const Tlv& params, CurveId& c, std::string& error) {
    if (params.tag == kTagSequence) {
        error = "explicit curve parameters are not accepted, only the named curves P-256 and P-384";
        return false;
    }
    if (params.tag != kTagOid) {
        error = "curve parameters are neither a named curve nor explicit";
        return false;
    }
    if (Same(params.content, kP256Oid)) {
        c = CurveId::P256;
        return true;
    }
    if (Same(params.content, kP384Oid)) {
        c = CurveId::P384;
        return true;
    }
    error = Same(params.content, kP521Oid) ? "curve P-521 is not accepted for keys, only P-256 and P-384"
                                           : "unknown named curve, only P-256 and P-384 are accepted";
    return false;
}

// AlgorithmIdentifier { id-ecPublicKey, namedCurve }
bool ReadAlgorithm(const Tlv& alg, CurveId& c, std::string& error) {
    std::size_t pos = 0;
    Tlv oid, params;
    if (!Expect(alg.content, pos, kTagOid, oid)) {
        error = "algorithm identifier malformed";
        return false;
    }
    if (!Same(oid.content, kEcPublicKey)) {
        error = "not an EC key (algorithm is not id-ecPublicKey)";
        return false;
    }
    // The parameters are read with Next, not Expect, so that CurveOf can tell explicit parameters
    // from other wrong elements in its message.
    if (!Next(alg.content, pos, params) || pos != alg.content.size()) {
        error = "EC algorithm identifier without curve parameters or with extra data";
        return false;
    }
    return CurveOf(params, c, error);
}

// BIT STRING with no unused bits holding a valid uncompressed point.
bool ReadPoint(const Tlv& bits, CurveId c, Bytes& point, std::string& error) {
    // The first content byte of a BIT STRING counts the unused bits at its end; a whole number of
    // bytes requires 0.
    if (bits.content.empty() || bits.content[0] != 0) {
        error = "public key BIT STRING malformed";
        return false;
    }
    const auto p = bits.content.subspan(1);
    // PointValid would refuse these prefixes as well; testing them first gives the clearer
    // message. An empty point falls through to PointValid.
    if (!p.empty() && (p[0] == 0x02 || p[0] == 0x03)) {
        error = "compressed public points are not accepted";
        return false;
    }
    if (!ECCurves::PointValid(c, p)) {
        error = "public key is not a valid point of the curve";
        return false;
    }
    point.assign(p.begin(), p.end());
    return true;
}

// ECPrivateKey (RFC 5915 section 3). outer: the curve named outside (PKCS #8), if any.
bool ReadECPrivateKey(std::span<const std::uint8_t> der, const CurveId* outer, PrivateKey& key, std::string& error) {
    std::size_t pos = 0, ip = 0;
    Tlv seq, version, priv, t;
    if (!Expect(der, pos, kTagSequence, seq) || pos != der.size() ||
        !Expect(seq.content, ip, kTagInteger, version) || !Expect(seq.content, ip, kTagOctetString, priv)) {
        error = "EC private key structure malformed";
        return false;
    }
    if (version.content.size() != 1 || version.content[0] != 1) {
        error = "EC private key version is not 1";
        return false;
    }
    // A curve named outside is the starting value, and an inner one must agree with it. Without an
    // outer curve P256 is a mere placeholder: the haveCurve test after the loop stops it from
    // being used.
    bool haveCurve = outer != nullptr;
    CurveId curve = outer ? *outer : CurveId::P256;
    Bytes pub;
    bool havePub = false;
    std::uint8_t lastTag = 0;
    while (ip < seq.content.size()) {
        // Tags must strictly ascend, which makes both fields optional but allows neither twice nor
        // in reverse. After A1, for instance, an A0 fails because 0xA0 <= 0xA1.
        if (!Next(seq.content, ip, t) || (t.tag != kTagParams && t.tag != kTagPublic) || t.tag <= lastTag) {
            error = "EC private key structure malformed";
            return false;
        }
        lastTag = t.tag;
        std::size_t cp = 0;
        Tlv inner;
        // Both fields are explicitly tagged: the wrapper must contain exactly one complete
        // element.
        if (!Next(t.content, cp, inner) || cp != t.content.size()) {
            error = "EC private key structure malformed";
            return false;
        }
        if (t.tag == kTagParams) {
            CurveId named;
            if (!CurveOf(inner, named, error)) return false;
            if (haveCurve && named != curve) {
                error = "the curve inside the key differs from the one outside";
                return false;
            }
            curve = named;
            haveCurve = true;
        } else {
            if (inner.tag != kTagBitString) {
                error = "EC private key structure malformed";
                return false;
            }
            // Kept raw, including the unused-bits byte, until the private scalar has been checked
            // and its own point computed.
            pub.assign(inner.content.begin(), inner.content.end());
            havePub = true;
        }
    }
    if (!haveCurve) {
        error = "EC private key names no curve";
        return false;
    }
    // The size limit also keeps the right-aligned copy into key.d within its bounds. A scalar
    // longer than FieldBytes is refused even if the excess is leading zeros.
    if (priv.content.empty() || priv.content.size() > ECCurves::FieldBytes(curve) ||
        !ECCurves::InOrderRange(curve, priv.content)) {
        error = "EC private scalar is outside 1..n-1";
        return false;
    }
    // key is written from here on, before the stored public key is compared, so its contents count
    // only when the result is TRUE.
    key.curve = curve;
    // Shorter scalars are padded on the left: 31 bytes on P-256 land in d[1] to d[31], and d[0]
    // stays 0.
    key.d.assign(ECCurves::FieldBytes(curve), 0);
    std::copy(priv.content.begin(), priv.content.end(), key.d.end() - static_cast<std::ptrdiff_t>(priv.content.size()));
    if (!ECCurves::PublicFromPrivate(curve, key.d, key.publicPoint)) {
        error = "EC private scalar is outside 1..n-1";
        return false;
    }
    if (havePub) {
        Bytes stored;
        // pub still has the layout of BIT STRING contents, so a Tlv made around it can go through
        // the same checks as a standalone public key.
        if (!ReadPoint({kTagBitString, pub}, curve, stored, error)) return false;
        if (stored != key.publicPoint) {
            error = "the stored public key does not belong to the private key";
            return false;
        }
    }
    return true;
}

// body is a view into the PEM text, so the text must outlive the block; label is a copy.
struct PemBlock {
    std::string label;
    std::string_view body;
};

// BEGIN/END blocks of a PEM text, in order; a block without its END line ends the list.
std::vector<PemBlock> SplitPem(std::string_view text) {
    static constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
    std::vector<PemBlock> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t b = text.find(kBegin, pos);
        if (b == std::string_view::npos) break;
        const std::size_t labelStart = b + kBegin.size();
        const std::size_t labelEnd = text.find(kDashes, labelStart);
        if (labelEnd == std::string_view::npos) break;
        PemBlock blk{std::string(text.substr(labelStart, labelEnd - labelStart)), {}};
        // The END line must repeat the label. For "EC PRIVATE KEY" at the start of the text, the
        // label spans offsets 11 to 24 and the body begins at 30.
        const std::string endLine = std::string(kEnd) + blk.label + std::string(kDashes);
        const std::size_t bodyStart = labelEnd + kDashes.size();
        const std::size_t e = text.find(endLine, bodyStart);
        if (e == std::string_view::npos) break;
        blk.body = text.substr(bodyStart, e - bodyStart);
        out.push_back(std::move(blk));
        pos = e + endLine.size();
    }
    return out;
}

SecretBytes DecodeBody(std::string_view body) {
    // The decoded bytes, possibly a private key, first land in an ordinary vector, so that is
    // wiped once they are copied.
    Bytes tmp = Base64::Decode(body);
    SecretBytes der(tmp.begin(), tmp.end());
    platform::SecureWipe(std::span<std::uint8_t>(tmp));
    return der;
}

}  // namespace

bool ParseSEC1(std::span<const std::uint8_t> der, PrivateKey& key, std::string& error) {
    // With no outer curve, the key must name its own in the [0] field.
    return ReadECPrivateKey(der, nullptr, key, error);
}

bool ParsePKCS8(std::span<const std::uint8_t> der, PrivateKey& key, std::string& error) {
    // PrivateKeyInfo ::= SEQUENCE { version, AlgorithmIdentifier, OCTET STRING, [0] attributes, [1] public }
    std::size_t pos = 0, ip = 0;
    Tlv info, version, alg, priv;
    if (!Expect(der, pos, kTagSequence, info) || pos != der.size() ||
        !Expect(info.content, ip, kTagInteger, version) || !Expect(info.content, ip, kTagSequence, alg) ||
        !Expect(info.content, ip, kTagOctetString, priv)) {
        error = "PKCS #8 structure malformed";
        return false;
    }
    if (version.content.size() != 1 || version.content[0] > 1) {
        error = "PKCS #8 version is neither 0 nor 1";
        return false;
    }
    CurveId c;
    if (!ReadAlgorithm(alg, c, error)) return false;
    // The OCTET STRING holds a complete ECPrivateKey, which may omit its curve here because c
    // supplies it.
    return ReadECPrivateKey(priv.content, &c, key, error);
}

bool ParsePrivateKeyPEM(std::string_view text, PrivateKey& key, std::string& error) {
    // The first block with a private key label decides the result, even if it fails to parse;
    // other blocks, such as "EC PARAMETERS", are skipped.
    for (const PemBlock& b : SplitPem(text)) {
        if (b.label == "EC PRIVATE KEY") return ParseSEC1(DecodeBody(b.body), key, error);
        if (b.label == "PRIVATE KEY") return ParsePKCS8(DecodeBody(b.body), key, error);
        // Reached after the two exact labels, so it catches forms such as "ENCRYPTED PRIVATE KEY".
        if (b.label.find("PRIVATE KEY") != std::string::npos) {
            error = "unsupported private key form: " + b.label;
            return false;
        }
    }
    error = "no private key found";
    return false;
}

bool ParsePublicKeyDER(std::span<const std::uint8_t> der, PublicKey& key, std::string& error) {
    // SubjectPublicKeyInfo ::= SEQUENCE { AlgorithmIdentifier, BIT STRING }
    std::size_t pos = 0, ip = 0;
    Tlv spki, alg, bits;
    if (!Expect(der, pos, kTagSequence, spki) || pos != der.size() || !Expect(spki.content, ip, kTagSequence, alg) ||
        !Expect(spki.content, ip, kTagBitString, bits) || ip != spki.content.size()) {
        error = "SubjectPublicKeyInfo malformed";
        return false;
    }
    CurveId c;
    // The algorithm comes first because the point can be checked only against a known curve. key
    // stays untouched if either step fails.
    if (!ReadAlgorithm(alg, c, error) || !ReadPoint(bits, c, key.point, error)) return false;
    key.curve = c;
    return true;
}

bool ParsePublicKeyPEM(std::string_view text, PublicKey& key, std::string& error) {
    for (const PemBlock& b : SplitPem(text))
        if (b.label == "PUBLIC KEY") {
            // The label must match exactly, and the first such block decides. ReadPoint copies the
            // point into key, so nothing refers to der after the return.
            const SecretBytes der = DecodeBody(b.body);
            return ParsePublicKeyDER(der, key, error);
        }
    error = "no public key found";
    return false;
}

}  // namespace ECKeys
