// The TLS face of the NIST curves: named-group codes and names, and the
// ServerECDHParams exchange. The arithmetic is the crypt library's.
#include "TLSECgroups.h"

#include <string_view>

#include "ECCurves.h"
#include "OSRandom.h"
#include "X25519.h"
#include "TLSWire.h"

namespace TLSECgroups {

namespace {

using ECCurves::CurveId;

// The curve of a group this library computes on.
bool ToCurve(ECgroup g, CurveId& c) {
    // On FALSE c is not assigned. Callers therefore chain the curve call behind && or ?:, so that
    // c is read only after a TRUE.
    switch (g) {
        case ECgroup::secp256r1: c = CurveId::P256; return true;
        case ECgroup::secp384r1: c = CurveId::P384; return true;
        case ECgroup::secp521r1: c = CurveId::P521; return true;
        default: return false;
    }
}

// X25519 stands apart from CurveId: its keys and public values are bare 32-byte strings and it has
// its own routines, so it has to be handled before ToCurve, which would refuse it.
bool IsX25519(ECgroup g) { return g == ECgroup::x25519; }

// Ties a group to its two-byte code on the wire and to the name used in log messages.
struct GroupInfo {
    ECgroup group;
    std::uint16_t code;
    std::string_view name;
};

// Searched by value, so the order of rows is free. A row only makes a code and name known: x448
// and test1 are listed, yet SupportedGroup turns them down.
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
    // 0 is also the code of nogroup, so a caller cannot tell an unlisted group from none.
    return 0;
}

// Unknown codes collapse into nogroup, which SupportedGroup refuses. Code 29 gives x25519 and code
// 26, which has no row, gives nogroup; code 30 gives x448, which is known but still refused later.
ECgroup CodeToGroup(std::uint16_t code) {
    if (code == 0) return ECgroup::nogroup;
    for (const auto& e : kGroups)
        if (e.code == code) return e.group;
    return ECgroup::nogroup;
}

// Must agree with ToCurve plus X25519. A group added only here would pass this test in ECDHClnt
// and then fail when its key pair is made.
bool SupportedGroup(ECgroup g) {
    return g == ECgroup::secp256r1 || g == ECgroup::secp384r1 || g == ECgroup::secp521r1 || IsX25519(g);
}

std::string_view GroupName(ECgroup g) {
    for (const auto& e : kGroups)
        if (e.group == g) return e.name;
    return "???";
}

void AppendGroupName(ECgroup g, std::string& message) { message += GroupName(g); }

// 0 means that there is no arithmetic for the group; PointBytes passes that 0 on instead of adding
// to it.
std::size_t FieldBytes(ECgroup g) {
    if (IsX25519(g)) return X25519::KeySize;
    CurveId c;
    return ToCurve(g, c) ? ECCurves::FieldBytes(c) : 0;
}

std::size_t PointBytes(ECgroup g) {
    if (IsX25519(g)) return X25519::KeySize;
    const std::size_t fb = FieldBytes(g);
    // An uncompressed point is one format byte followed by x and y, so the 32-byte field of
    // secp256r1 gives 65 bytes. An X25519 value is the u-coordinate alone, which is why it
    // returned earlier.
    return fb == 0 ? 0 : 1 + 2 * fb;
}

// ---------------------------------------------------------------- operations

bool PointValid(ECgroup g, std::span<const std::uint8_t> point) {
    // Any 32 bytes are a u-coordinate (RFC 7748 §5); small-order ones show in the shared secret.
    if (IsX25519(g)) return point.size() == X25519::KeySize;
    CurveId c;
    return ToCurve(g, c) && ECCurves::PointValid(c, point);
}

// Makes the ephemeral key for both roles: ECDHSrv and ECDHClnt call it once per exchange.
bool PubPrivPair(ECgroup g, SecretBytes& privateKey, Bytes& publicPoint) {
    if (IsX25519(g)) {
        // The size has to be set first, because RandomBytes fills the buffer it is given and does
        // not grow it.
        privateKey.assign(X25519::KeySize, 0);
        platform::RandomBytes(privateKey);
        publicPoint.assign(X25519::KeySize, 0);
        X25519::PublicKey(std::span<const std::uint8_t, X25519::KeySize>(privateKey.data(), X25519::KeySize),
                          std::span<std::uint8_t, X25519::KeySize>(publicPoint.data(), X25519::KeySize));
        return true;
    }
    CurveId c;
    return ToCurve(g, c) && ECCurves::KeyPair(c, privateKey, publicPoint);
}

bool PublicFromPrivate(ECgroup g, std::span<const std::uint8_t> privateKey, Bytes& publicPoint) {
    if (IsX25519(g)) {
        // The fixed-size spans below are built from a bare pointer and take the length on trust,
        // so a shorter key would be read past its end.
        if (privateKey.size() != X25519::KeySize) return false;
        publicPoint.assign(X25519::KeySize, 0);
        X25519::PublicKey(std::span<const std::uint8_t, X25519::KeySize>(privateKey.data(), X25519::KeySize),
                          std::span<std::uint8_t, X25519::KeySize>(publicPoint.data(), X25519::KeySize));
        return true;
    }
    CurveId c;
    return ToCurve(g, c) && ECCurves::PublicFromPrivate(c, privateKey, publicPoint);
}

// Works on the three NIST curves only; for X25519 it returns FALSE without touching result.
bool ScalarMultiply(ECgroup g, std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> point,
                    Bytes& result) {
    CurveId c;
    return ToCurve(g, c) && ECCurves::ScalarMultiply(c, scalar, point, result);
}

bool SharedSecret(ECgroup g, std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> peerPoint,
                  SecretBytes& secret) {
    if (IsX25519(g)) {
        // Both lengths are checked before the fixed-size spans are formed. The peer's value comes
        // from the network, and ECDHSrvPart2 hands it over without a length check of its own.
        if (privateKey.size() != X25519::KeySize || peerPoint.size() != X25519::KeySize) return false;
        secret.assign(X25519::KeySize, 0);
        // An all-zero result means a small-order peer value: refused (RFC 7748 §6.1).
        if (X25519::Shared(std::span<const std::uint8_t, X25519::KeySize>(privateKey.data(), X25519::KeySize),
                           std::span<const std::uint8_t, X25519::KeySize>(peerPoint.data(), X25519::KeySize),
                           std::span<std::uint8_t, X25519::KeySize>(secret.data(), X25519::KeySize)))
            return true;
        // Emptied so that a refused exchange does not leave 32 bytes behind that look like a
        // usable secret.
        secret.clear();
        return false;
    }
    CurveId c;
    return ToCurve(g, c) && ECCurves::SharedSecret(c, privateKey, peerPoint, secret);
}

// Writes a 4-byte header and then the public point. For x25519 that is 03 00 1D 20 and 32 bytes,
// 36 in total; for secp256r1 it is 03 00 17 41 and 65 bytes, 69 in total.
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
    // One byte is enough for the length: the largest point here, on secp521r1, takes 133 bytes.
    DHparams.push_back(static_cast<std::uint8_t>(pub.size()));
    DHparams.insert(DHparams.end(), pub.begin(), pub.end());
    return true;
}

SecretBytes ECDHSrvPart2(ECgroup C, std::span<const std::uint8_t> server_private,
                         std::span<const std::uint8_t> ECdhYc) {
    SecretBytes secret;
    // Failure is reported as an empty secret, so anything a failed call may have written is
    // dropped first. The caller must check for empty before deriving keys.
    if (!SharedSecret(C, server_private, ECdhYc, secret)) secret.clear();
    return secret;
}

// offset, ECDHparams and dhYc change only on success. C is assigned as soon as the code has been
// read, so after a FALSE it may already name the server's group or nogroup.
bool ECDHClnt(TransLog::LogRef logID, std::span<const std::uint8_t> buffer, std::size_t& offset, ECgroup& C,
              Bytes& ECDHparams, SecretBytes& premaster, Bytes& dhYc) {
    const std::size_t start = offset;
    // ECParameters (curve type, named curve) and the point behind a 1-byte
    // length (RFC 8422 §5.4).
    TLSWire::Reader r(start <= buffer.size() ? buffer.subspan(start) : std::span<const std::uint8_t>());
    std::uint8_t curveType = 0;
    std::uint16_t code = 0;
    TLSWire::Reader pointField;
    // Four bytes are the curve type, the two-byte code and the point's length byte, so the length
    // is known to be present when Prefixed8 reads it.
    if (r.Left() < 4 || !r.U8(curveType) || !r.U16(code)) {
        TransLog::LogTransaction(logID, "ECDHClnt: server key exchange too short");
        return false;
    }
    // Other curve types put explicit curve parameters here instead of a code, so the two bytes
    // already read would not be a named group.
    if (curveType != 3) {
        TransLog::LogTransaction(logID, "ECDHClnt: curve type " + std::to_string(curveType) + " is not named_curve");
        return false;
    }
    if (!r.Prefixed8(pointField)) {
        TransLog::LogTransaction(logID, "ECDHClnt: server point runs past the message");
        return false;
    }
    const std::size_t plen = pointField.Left();
    C = CodeToGroup(code);
    if (!SupportedGroup(C)) {
        TransLog::LogTransaction(logID, "ECDHClnt: unsupported curve " + std::to_string(code));
        return false;
    }
    const auto point = pointField.Rest();
    // Checked before the private key is used: multiplying a point that lies off the curve by the
    // key can leak parts of it.
    if (!PointValid(C, point)) {
        TransLog::LogTransaction(logID, "ECDHClnt: server point is not on the curve");
        return false;
    }
    SecretBytes priv;
    Bytes pub;
    // The client's key pair is made on the group the server chose. priv stays local, so only the
    // secret and the public value leave this function.
    if (!PubPrivPair(C, priv, pub) || !SharedSecret(C, priv, point, premaster)) return false;
    // Takes the header along with the point, since the server's signature covers both. The end
    // lies within buffer because Prefixed8 succeeded: with start 4 and an x25519 point it is 4 + 4
    // + 32 = 40.
    ECDHparams.assign(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                      buffer.begin() + static_cast<std::ptrdiff_t>(start + 4 + plen));
    dhYc = std::move(pub);
    // Now points just behind the parameters, so the caller can go on with what follows them in the
    // message.
    offset = start + 4 + plen;
    return true;
}

}  // namespace TLSECgroups
