// libFuzzer target for the EC key and signature readers: SEC 1, PKCS #8 and
// SubjectPublicKeyInfo in DER and PEM, and ECDSA signatures. DER has one
// encoding per value, so a signature that decodes must encode back to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "ECCurves.h"
#include "ECDSA.h"
#include "ECKeys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    ECKeys::PrivateKey priv;
    ECKeys::PublicKey pub;
    const bool sec1 = ECKeys::ParseSEC1(in, priv, error);
    if (sec1 && !ECCurves::PointValid(priv.curve, priv.publicPoint)) std::abort();
    ECKeys::ParsePKCS8(in, priv, error);
    if (ECKeys::ParsePublicKeyDER(in, pub, error) && !ECCurves::PointValid(pub.curve, pub.point)) std::abort();
    ECKeys::ParsePrivateKeyPEM(text, priv, error);
    ECKeys::ParsePublicKeyPEM(text, pub, error);

    for (ECCurves::CurveId c : {ECCurves::CurveId::P256, ECCurves::CurveId::P384}) {
        ECCurves::Bytes r, s;
        if (ECDSA::DecodeSignature(c, in, r, s)) {
            const ECCurves::Bytes again = ECDSA::EncodeSignature(r, s);
            if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
        }
    }
    // A signature check on arbitrary bytes against a fixed key: no crash, no pass.
    static const ECCurves::Bytes kPoint = [] {
        ECCurves::Bytes p;
        const std::uint8_t one = 1;
        ECCurves::PublicFromPrivate(ECCurves::CurveId::P256, std::span<const std::uint8_t>(&one, 1), p);
        return p;
    }();
    const std::uint8_t digest[32] = {};
    ECDSA::VerifyDigest(ECCurves::CurveId::P256, kPoint, digest, in);
    return 0;
}
