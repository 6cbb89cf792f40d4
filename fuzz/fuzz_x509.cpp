// Fuzz target: bytes read as an X.509 certificate, as a chain anchored on
// itself, and as the body of a Certificate handshake message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "TLSCertificates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (auto c = TLSCertificates::ParseCertificate(in)) {
        // Every view must lie inside the certificate's own bytes.
        const auto inside = [&](std::span<const std::uint8_t> v) {
            return v.empty() || (v.data() >= c->der.data() && v.data() + v.size() <= c->der.data() + c->der.size());
        };
        if (!inside(c->tbs) || !inside(c->issuer) || !inside(c->subject) || !inside(c->sigAlg)) std::abort();
        RSAKeys::RSAKeyType key;
        TLSCertificates::PublicKeyOf(*c, key);
        TLSSignatures::PublicKey any;
        // An EC key is read only when its point lies on its curve.
        if (TLSCertificates::PublicKeyOf(*c, any) && any.kind == TLSSignatures::KeyKind::ec &&
            !ECCurves::PointValid(any.ec.curve, any.ec.point))
            std::abort();
        TLSCertificates::SignatureAlgorithmOf(c->sigAlg);
        // Self-signed: the signature is checked with the certificate's own
        // key, whatever algorithm it names.
        TLSCertificates::SignedBy(*c, *c);
        TLSCertificates::NameMatches(*c, "localhost");
        TLSCertificates::NameMatches(*c, "127.0.0.1");
        TLSCertificates::TrustAnchors t;
        t.authorities.emplace_back(in.begin(), in.end());
        TLSCertificates::VerifyOptions o;
        o.trust = &t;
        o.servername = "localhost";
        const std::vector<TLSCertificates::Bytes> chain{TLSCertificates::Bytes(in.begin(), in.end())};
        TLSCertificates::VerifyChain(chain, o);
        o.keyKind = TLSSignatures::KeyKind::ec;
        TLSCertificates::VerifyChain(chain, o);
    }
    TLSCertificates::VerifyOptions o;
    o.unauthenticated = true;
    TLSSignatures::PublicKey key;
    TLSCertificates::AcceptCertificates(nullptr, in, 0, key, o);
    return 0;
}
