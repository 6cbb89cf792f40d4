// Certificates and keys: X.509 parsing against OpenSSL's reading, the chain
// check, PEM keys in both forms, PEM-to-DER conversion and the server store.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Base64.h"
#include "BigNum.h"
#include "ECDSA.h"
#include "HashAlgs.h"
#include "Profile.h"
#include "TLSCertificates.h"
#include "TLSPeers.h"
#include "TLSRSA.h"

namespace {

using TLSCertificates::Bytes;
using tlspeer::TestPKI;
namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<Bytes> AllCerts(const std::string& pem) {
    std::vector<Bytes> out;
    std::string error;
    EXPECT_TRUE(TLSCertificates::ReadCertificateFile(pem, out, error)) << error;
    return out;
}

class CertTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tlspeer::OpenSSLAvailable()) GTEST_SKIP() << "the openssl program is not installed";
        ASSERT_TRUE(TestPKI().ok);
        env = std::make_unique<tlspeer::TLSEnv>();
    }
    void TearDown() override { env.reset(); }

    // A certificate for localhost signed by the test root with the given digest.
    std::string SignedWith(const std::string& digest) {
        const std::string dir = env->Dir();
        const std::string out = dir + "/leaf-" + digest + ".pem";
        const std::string ext = dir + "/leaf.ext";
        std::ofstream(ext) << "subjectAltName=DNS:localhost\n";
        EXPECT_TRUE(tlspeer::Run({"openssl", "x509", "-req", "-in", TestPKI().dir + "/leaf.csr", "-CA", TestPKI().caCert, "-CAkey",
                                  TestPKI().caKey, "-CAcreateserial", "-out", out, "-days", "5", "-" + digest,
                                  "-extfile", ext}));
        return out;
    }

    TLSCertificates::CheckResult Check(const std::vector<Bytes>& chain, const TLSCertificates::TrustAnchors& t,
                                       const std::string& name = "localhost") {
        TLSCertificates::VerifyOptions o;
        o.trust = &t;
        o.servername = name;
        return TLSCertificates::VerifyChain(chain, o);
    }

    std::unique_ptr<tlspeer::TLSEnv> env;
};

TEST_F(CertTest, ParsesWhatOpenSSLReads) {
    for (const std::string& file : {TestPKI().rsaCert, TestPKI().caCert, TestPKI().interCert, TestPKI().leafCert}) {
        SCOPED_TRACE(file);
        const Bytes der = tlspeer::CertDER(file);
        auto c = TLSCertificates::ParseCertificate(der);
        ASSERT_TRUE(c);
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(x, nullptr);
        BIGNUM* n = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(x), "n", &n), 1);
        Bytes nb(static_cast<std::size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, nb.data());
        EXPECT_EQ(c->modulus, nb);
        struct tm t {};
        ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x), &t), 1);
        EXPECT_EQ(c->notAfter, static_cast<std::int64_t>(timegm(&t)));
        ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x), &t), 1);
        EXPECT_EQ(c->notBefore, static_cast<std::int64_t>(timegm(&t)));
        EXPECT_EQ(c->isCA, X509_check_ca(x) != 0);
        BN_free(n);
        X509_free(x);
    }
    auto leaf = TLSCertificates::ParseCertificate(tlspeer::CertDER(TestPKI().leafCert));
    EXPECT_EQ(leaf->commonName, "localhost");
    EXPECT_EQ(leaf->dnsNames, std::vector<std::string>{"localhost"});
    EXPECT_EQ(TLSCertificates::SignatureHash(leaf->sigOID), HashAlgs::HashAlgorithm::sha2_256);
    // Every cut of a certificate is refused.
    const Bytes der = tlspeer::CertDER(TestPKI().rsaCert);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4}, der.size() / 2, der.size() - 1})
        EXPECT_FALSE(TLSCertificates::ParseCertificate(std::span<const std::uint8_t>(der.data(), n))) << n;
}

TEST_F(CertTest, ChainSignaturesWithEverySHA2Hash) {
    TLSCertificates::TrustAnchors t;
    t.authorities.push_back(tlspeer::CertDER(TestPKI().caCert));
    {
        // Collisions make a SHA-1 signature worthless: refused even when valid.
        const auto r = Check(AllCerts(SignedWith("sha1")), t);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.alert, 42);
        EXPECT_NE(r.reason.find("is signed with SHA-1 or MD5"), std::string::npos) << r.reason;
    }
    for (const char* digest : {"sha224", "sha256", "sha384", "sha512"}) {
        SCOPED_TRACE(digest);
        std::vector<Bytes> chain = AllCerts(SignedWith(digest));
        const auto r = Check(chain, t);
        EXPECT_TRUE(r.ok) << r.reason;
        // One changed bit in the signature and the chain fails.
        chain[0][chain[0].size() - 5] ^= 0x10;
        const auto bad = Check(chain, t);
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.alert, 42) << bad.reason;
    }
}

TEST_F(CertTest, IssuerMustBeACertificationAuthority) {
    // A certificate "issued" by an end-entity certificate.
    const std::string dir = env->Dir();
    ASSERT_TRUE(tlspeer::Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/x.key", "-out",
                              dir + "/x.csr", "-subj", "/CN=localhost"}));
    ASSERT_TRUE(tlspeer::Run({"openssl", "x509", "-req", "-in", dir + "/x.csr", "-CA", TestPKI().leafCert, "-CAkey",
                              TestPKI().leafKey, "-CAcreateserial", "-out", dir + "/x.pem", "-days", "5"}));
    std::vector<Bytes> chain = AllCerts(dir + "/x.pem");
    chain.push_back(tlspeer::CertDER(TestPKI().leafCert));
    chain.push_back(tlspeer::CertDER(TestPKI().interCert));
    TLSCertificates::TrustAnchors t;
    t.authorities.push_back(tlspeer::CertDER(TestPKI().caCert));
    const auto r = Check(chain, t);
    EXPECT_FALSE(r.ok);
    // The proper chain with the same anchor passes.
    EXPECT_TRUE(Check({tlspeer::CertDER(TestPKI().leafCert), tlspeer::CertDER(TestPKI().interCert)}, t).ok);
}

TEST_F(CertTest, ChainChecksRefuseWeakOrMisusedCertificates) {
    const auto& k = TestPKI();
    TLSCertificates::TrustAnchors ca;
    ca.authorities.push_back(tlspeer::CertDER(k.caCert));
    const Bytes inter = tlspeer::CertDER(k.interCert);
    struct Case {
        const char* name;
        std::string leaf;
        std::uint8_t alert;
        const char* reason;
    } cases[] = {
        {"SHA-1 signature", k.sha1LeafCert, 42, "is signed with SHA-1 or MD5"},
        {"1024-bit key", k.smallKeyLeafCert, 43, "has an RSA key of only 1024 bits"},
        {"client authentication only", k.clientAuthCert, 43, "is not for server authentication"},
        {"unknown critical extension", k.criticalCert, 43, "has a critical extension this client does not know"},
        {"keyUsage without a server use", k.certSignOnlyCert, 43, "does not allow this key use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = Check({tlspeer::CertDER(c.leaf), inter}, ca);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.alert, c.alert) << r.reason;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    }
    // keyUsage follows the key exchange: keyCertSign alone serves neither.
    TLSCertificates::VerifyOptions o;
    o.trust = &ca;
    o.servername = "localhost";
    o.keyUsageNeeded = TLSCertificates::KeyUsageKeyEncipherment;
    const std::vector<Bytes> good{tlspeer::CertDER(k.leafCert), inter};
    EXPECT_TRUE(TLSCertificates::VerifyChain(good, o).ok);  // no keyUsage: no restriction
}

TEST_F(CertTest, IdentityIsTheNameOrElseTheAddress) {
    const auto& k = TestPKI();
    TLSCertificates::TrustAnchors ca;
    ca.authorities.push_back(tlspeer::CertDER(k.caCert));
    const Bytes inter = tlspeer::CertDER(k.interCert);
    struct Case {
        const char* name;
        std::string leaf;
        std::string servername;
        std::uint32_t address;
        bool ok;
    } cases[] = {
        {"IP SAN for the address", k.ipLeafCert, "", 0x0100007F, true},
        {"IP SAN for another address", k.ipLeafCert, "", 0x0200007F, false},
        {"a name-only certificate for an address", k.otherNameCert, "", 0x0100007F, false},
        {"the name wins over the address", k.otherNameCert, "other.example", 0x0100007F, true},
        {"the name must match even with the address in the SAN", k.ipLeafCert, "localhost", 0x0100007F, false},
        {"neither name nor address", k.leafCert, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLSCertificates::VerifyOptions o;
        o.trust = &ca;
        o.servername = c.servername;
        o.address = c.address;
        const auto r = TLSCertificates::VerifyChain(std::vector<Bytes>{tlspeer::CertDER(c.leaf), inter}, o);
        EXPECT_EQ(r.ok, c.ok) << r.reason;
        if (!c.ok) {
            EXPECT_EQ(r.alert, 42);
        }
    }
}

TEST_F(CertTest, AnAnchorThatIsNoCAIsOnlyAPin) {
    const auto& k = TestPKI();
    TLSCertificates::TrustAnchors t;
    t.authorities.push_back(tlspeer::CertDER(k.leafCert));
    // The certificate itself is accepted, whatever name is asked for.
    EXPECT_TRUE(Check({tlspeer::CertDER(k.leafCert)}, t, "elsewhere.example").ok);
    // What its key signed is not.
    const auto r = Check({tlspeer::CertDER(k.underLeafCert), tlspeer::CertDER(k.leafCert)}, t);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.alert, 42) << r.reason;
}

// RFC 8422 §2: an EC key serves the ECDSA suites only, an RSA key the RSA suites only; a curve
// this library lacks or a point off its curve serves none.
TEST_F(CertTest, TheLeafsKeyKindMustFitTheSuite) {
    using TLSSignatures::KeyKind;
    const auto& k = TestPKI();
    Bytes offCurve = tlspeer::CertDER(k.ecCert);
    {
        // The point follows BIT STRING 03 42 00 04; its last byte moves it off the curve.
        static constexpr std::uint8_t kPoint[] = {0x03, 0x42, 0x00, 0x04};
        const auto at = std::search(offCurve.begin(), offCurve.end(), std::begin(kPoint), std::end(kPoint));
        ASSERT_NE(at, offCurve.end());
        *(at + 3 + 64) ^= 0x01;
    }
    const struct {
        const char* name;
        Bytes leaf;
        KeyKind want;
        bool ok;
        const char* reason;
    } cases[] = {
        {"EC key, any kind", tlspeer::CertDER(k.ecCert), KeyKind::none, true, ""},
        {"EC key for an ECDSA suite", tlspeer::CertDER(k.ecCert), KeyKind::ec, true, ""},
        {"P-384 key for an ECDSA suite", tlspeer::CertDER(k.ec384Cert), KeyKind::ec, true, ""},
        {"EC key for an RSA suite", tlspeer::CertDER(k.ecCert), KeyKind::rsa, false,
         "holds an EC key, which does not serve the chosen cipher suite"},
        {"RSA key for an ECDSA suite", tlspeer::CertDER(k.rsaCert), KeyKind::ec, false,
         "holds an RSA key, which does not serve the chosen cipher suite"},
        {"P-521 key", tlspeer::CertDER(k.ec521Cert), KeyKind::none, false, "does not hold a usable RSA or EC key"},
        {"point off the curve", offCurve, KeyKind::none, false, "does not hold a usable RSA or EC key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLSCertificates::TrustAnchors t;
        t.pinned.push_back(c.leaf);
        TLSCertificates::VerifyOptions o;
        o.trust = &t;
        o.keyKind = c.want;
        const auto r = TLSCertificates::VerifyChain(std::vector<Bytes>{c.leaf}, o);
        EXPECT_EQ(r.ok, c.ok) << r.reason;
        if (!c.ok) {
            EXPECT_EQ(r.alert, 43);
            EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        }
    }
    // The key read is the one OpenSSL reads.
    auto cert = TLSCertificates::ParseCertificate(tlspeer::CertDER(k.ec384Cert));
    ASSERT_TRUE(cert && cert->hasECKey);
    EXPECT_EQ(cert->ecKey.curve, ECCurves::CurveId::P384);
    const Bytes der = tlspeer::CertDER(k.ec384Cert);
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    unsigned char point[200];
    std::size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(X509_get0_pubkey(x), "pub", point, sizeof point, &len), 1);
    EXPECT_EQ(cert->ecKey.point, Bytes(point, point + len));
    X509_free(x);
}

// Issuers that sign with ECDSA (RFC 5758) and with RSASSA-PSS (RFC 4055), over keys of either
// kind; one changed bit in any of these signatures fails the chain.
TEST_F(CertTest, ChainsSignedWithECDSAAndRSAPSS) {
    const auto& k = TestPKI();
    TLSCertificates::TrustAnchors rsaRoot, ecRoot;
    rsaRoot.authorities.push_back(tlspeer::CertDER(k.caCert));
    ecRoot.authorities.push_back(tlspeer::CertDER(k.ecCACert));
    const std::vector<std::string> pss = {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"};
    auto with = [](std::vector<std::string> a, const char* digest) {
        a.push_back(digest);
        return a;
    };
    const struct {
        const char* name;
        std::string leaf;
        const TLSCertificates::TrustAnchors* anchor;
        const char* hash;  // the hash SignatureAlgorithmOf must report
    } cases[] = {
        {"P-256 key, P-384 issuer, ecdsa-with-SHA384", k.ecLeafCert, &ecRoot, "sha384"},
        {"RSA key, P-384 issuer, ecdsa-with-SHA256", k.rsaUnderECCert, &ecRoot, "sha256"},
        {"RSA key, P-384 issuer, ecdsa-with-SHA512", k.SignedByECRoot("ec-sha512", {"-sha512"}), &ecRoot, "sha512"},
        {"EC key, RSA issuer, sha256WithRSAEncryption", k.ecUnderRSACert, &rsaRoot, "sha256"},
        {"RSA-PSS with SHA-256", k.SignedByRoot("pss-sha256", with(pss, "-sha256")), &rsaRoot, "sha256"},
        {"RSA-PSS with SHA-384", k.SignedByRoot("pss-sha384", with(pss, "-sha384")), &rsaRoot, "sha384"},
        {"RSA-PSS with SHA-512", k.SignedByRoot("pss-sha512", with(pss, "-sha512")), &rsaRoot, "sha512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.leaf.empty());
        std::vector<Bytes> chain = AllCerts(c.leaf);
        ASSERT_EQ(chain.size(), 1u);
        auto cert = TLSCertificates::ParseCertificate(chain[0]);
        ASSERT_TRUE(cert);
        std::string name;
        TLSSignatures::AppendSigName({TLSCertificates::SignatureAlgorithmOf(cert->sigAlg).hash,
                                      TLSSignatures::SignatureAlgorithm::anonymous},
                                     name);
        EXPECT_EQ(name.substr(0, name.find('_')), c.hash);
        const auto r = Check(chain, *c.anchor);
        EXPECT_TRUE(r.ok) << r.reason;
        chain[0][chain[0].size() - 3] ^= 0x04;
        const auto bad = Check(chain, *c.anchor);
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.alert, 42) << bad.reason;
        // The other root's key is of the other kind (or another EC key): it verifies nothing.
        const auto wrong = Check(AllCerts(c.leaf), c.anchor == &ecRoot ? rsaRoot : ecRoot);
        EXPECT_FALSE(wrong.ok);
    }
    // SHA-1 proves nothing with either algorithm.
    for (const auto& [name, file] :
         {std::pair<const char*, std::string>{"ecdsa-with-SHA1", k.SignedByECRoot("ec-sha1", {"-sha1"})},
          {"RSA-PSS with SHA-1", k.SignedByRoot("pss-sha1", with(pss, "-sha1"))}}) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(file.empty());
        const auto r = Check(AllCerts(file), name[0] == 'e' ? ecRoot : rsaRoot);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.reason.find("is signed with SHA-1 or MD5"), std::string::npos) << r.reason;
    }
}

// A certificate rebuilt around another signature: SEQUENCE { tbs, algorithm, BIT STRING }.
Bytes WithSignature(const TLSCertificates::Certificate& c, const Bytes& sig) {
    auto tlv = [](std::uint8_t tag, const Bytes& content) {
        Bytes out{tag};
        const std::size_t n = content.size();
        if (n < 0x80) out.push_back(static_cast<std::uint8_t>(n));
        else if (n < 0x100) out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
        else out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    Bytes bits{0};
    bits.insert(bits.end(), sig.begin(), sig.end());
    Bytes body(c.tbs.begin(), c.tbs.end());
    body.insert(body.end(), c.sigAlg.begin(), c.sigAlg.end());
    const Bytes b = tlv(0x03, bits);
    body.insert(body.end(), b.begin(), b.end());
    return tlv(0x30, body);
}

// ECDSA signatures are taken in strict DER only (SEQUENCE of two minimal positive INTEGERs,
// nothing after it), in a certificate as in a key exchange.
TEST_F(CertTest, MalformedECDSASignaturesAreRefused) {
    const auto& k = TestPKI();
    TLSCertificates::TrustAnchors t;
    t.authorities.push_back(tlspeer::CertDER(k.ecCACert));
    auto cert = TLSCertificates::ParseCertificate(tlspeer::CertDER(k.ecLeafCert));
    ASSERT_TRUE(cert);
    Bytes r, s;
    ASSERT_TRUE(ECDSA::DecodeSignature(ECCurves::CurveId::P384, cert->signature, r, s));
    ASSERT_EQ(ECDSA::EncodeSignature(r, s), cert->signature);
    auto integer = [](const Bytes& v, bool extraZero) {
        Bytes c(v.begin(), v.end());
        while (c.size() > 1 && c[0] == 0 && !(c[1] & 0x80)) c.erase(c.begin());
        if (c[0] & 0x80) c.insert(c.begin(), 0);
        if (extraZero) c.insert(c.begin(), 0);
        Bytes out{0x02, static_cast<std::uint8_t>(c.size())};
        out.insert(out.end(), c.begin(), c.end());
        return out;
    };
    auto seq = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        Bytes out{0x30, static_cast<std::uint8_t>(a.size())};
        out.insert(out.end(), a.begin(), a.end());
        return out;
    };
    Bytes trailing = cert->signature;
    trailing.push_back(0);
    Bytes longForm = cert->signature;  // the SEQUENCE length in a needless long form
    longForm.insert(longForm.begin() + 1, 0x81);
    const Bytes order = ECCurves::Order(ECCurves::CurveId::P384);
    const struct {
        const char* name;
        Bytes sig;
        bool ok;
    } cases[] = {
        {"as issued", cert->signature, true},
        {"r with a needless leading zero", seq(integer(r, true), integer(s, false)), false},
        {"bytes after the SEQUENCE", trailing, false},
        {"long-form length", longForm, false},
        {"r and s swapped", seq(integer(s, false), integer(r, false)), false},
        {"s = n", seq(integer(r, false), integer(order, false)), false},
        {"empty", Bytes{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = Check({WithSignature(*cert, c.sig)}, t);
        EXPECT_EQ(res.ok, c.ok) << res.reason;
        if (!c.ok) {
            EXPECT_EQ(res.alert, 42);
        }
    }
}

// RSASSA-PSS parameters in the one form EMSA-PSS here checks (MGF1 over the message hash, a
// salt as long as it), hash parameters NULL or absent; the ECDSA identifiers without any.
TEST(CertSignatures, AlgorithmIdentifiersAreReadStrictly) {
    using K = TLSCertificates::CertSignature::Kind;
    using HashAlgs::HashAlgorithm;
    const Bytes pssOID = tlstest::Hex("06092a864886f70d01010a");
    const Bytes sha256 = tlstest::Hex("300d0609608648016503040201 0500");
    const Bytes sha256NoNull = tlstest::Hex("300b0609608648016503040201");
    const Bytes sha384 = tlstest::Hex("300d0609608648016503040202 0500");
    auto wrap = [](std::uint8_t tag, std::initializer_list<Bytes> parts) {
        Bytes c;
        for (const Bytes& p : parts) c.insert(c.end(), p.begin(), p.end());
        Bytes out{tag, static_cast<std::uint8_t>(c.size())};
        out.insert(out.end(), c.begin(), c.end());
        return out;
    };
    auto mgf1 = [&](const Bytes& hash) { return wrap(0xA1, {wrap(0x30, {tlstest::Hex("06092a864886f70d010108"), hash})}); };
    auto salt = [&](std::uint8_t n) { return wrap(0xA2, {Bytes{0x02, 0x01, n}}); };
    auto pss = [&](std::initializer_list<Bytes> fields) { return wrap(0x30, {pssOID, wrap(0x30, fields)}); };
    const struct {
        const char* name;
        Bytes alg;
        K kind;
        HashAlgorithm hash;
    } cases[] = {
        {"PSS SHA-256 as OpenSSL writes it", pss({wrap(0xA0, {sha256}), mgf1(sha256), salt(32)}), K::rsaPSS,
         HashAlgorithm::sha2_256},
        {"PSS SHA-256, hash parameters absent", pss({wrap(0xA0, {sha256NoNull}), mgf1(sha256NoNull), salt(32)}),
         K::rsaPSS, HashAlgorithm::sha2_256},
        {"PSS SHA-384 with the default trailer written out",
         pss({wrap(0xA0, {sha384}), mgf1(sha384), salt(48), wrap(0xA3, {Bytes{0x02, 0x01, 0x01}})}), K::rsaPSS,
         HashAlgorithm::sha2_384},
        {"PSS all defaults: SHA-1", pss({}), K::rsaPSS, HashAlgorithm::sha1},
        {"PSS salt 20 with SHA-256", pss({wrap(0xA0, {sha256}), mgf1(sha256), salt(20)}), K::unknown,
         HashAlgorithm::none},
        {"PSS salt left at its default with SHA-256", pss({wrap(0xA0, {sha256}), mgf1(sha256)}), K::unknown,
         HashAlgorithm::none},
        {"PSS MGF1 over another hash", pss({wrap(0xA0, {sha256}), mgf1(sha384), salt(32)}), K::unknown,
         HashAlgorithm::none},
        {"PSS trailer 2", pss({wrap(0xA0, {sha256}), mgf1(sha256), salt(32), wrap(0xA3, {Bytes{0x02, 0x01, 0x02}})}),
         K::unknown, HashAlgorithm::none},
        {"PSS fields out of order", pss({mgf1(sha256), wrap(0xA0, {sha256}), salt(32)}), K::unknown,
         HashAlgorithm::none},
        {"PSS without parameters", wrap(0x30, {pssOID}), K::unknown, HashAlgorithm::none},
        {"PSS hash with parameters other than NULL",
         pss({wrap(0xA0, {tlstest::Hex("300f06096086480165030402010402abcd")}), mgf1(sha256), salt(32)}), K::unknown,
         HashAlgorithm::none},
        {"ecdsa-with-SHA256", tlstest::Hex("300a06082a8648ce3d040302"), K::ecdsa, HashAlgorithm::sha2_256},
        {"ecdsa-with-SHA512", tlstest::Hex("300a06082a8648ce3d040304"), K::ecdsa, HashAlgorithm::sha2_512},
        {"ecdsa-with-SHA256 with NULL parameters", tlstest::Hex("300c06082a8648ce3d0403020500"), K::unknown,
         HashAlgorithm::none},
        {"sha256WithRSAEncryption", tlstest::Hex("300d06092a864886f70d01010b0500"), K::rsaPKCS1, HashAlgorithm::sha2_256},
        {"bytes after the identifier", tlstest::Hex("300a06082a8648ce3d04030200"), K::unknown, HashAlgorithm::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = TLSCertificates::SignatureAlgorithmOf(c.alg);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.hash, c.hash);
    }
}

TEST(CertNames, HostNameMatching) {
    auto c = std::make_unique<TLSCertificates::Certificate>();
    c->dnsNames = {"*.example.org", "mail.example.net", "*.org", "*.", "*.a."};
    c->commonName = "ignored.example.com";
    c->ipAddresses = {{127, 0, 0, 1}};
    const struct {
        const char* host;
        bool match;
    } cases[] = {
        {"pop.example.org", true},   {"POP.Example.ORG", true},  {"a.b.example.org", false},
        {"example.org", false},      {"mail.example.net", true}, {"ignored.example.com", false},
        {"127.0.0.1", true},         {"127.0.0.2", false},       {"", false},
        {"any.org", false},  // a wildcard needs two labels under it
        {"a.", false},
    };
    for (const auto& k : cases) EXPECT_EQ(TLSCertificates::NameMatches(*c, k.host), k.match) << k.host;
    c->dnsNames.clear();
    EXPECT_TRUE(TLSCertificates::NameMatches(*c, "ignored.example.com"));  // CN only without dNSName
}

TEST_F(CertTest, PrivateKeysInBothFormsLoadTheSameKey) {
    RSAKeys::RSAKeyType k8, k1;
    std::string error;
    ASSERT_TRUE(TLSCertificates::LoadRSAPrivateKey(TestPKI().rsaKey, k8, error)) << error;
    ASSERT_TRUE(TLSCertificates::LoadRSAPrivateKey(TestPKI().rsaKeyPKCS1, k1, error)) << error;
    ASSERT_NE(Slurp(TestPKI().rsaKey).find("BEGIN PRIVATE KEY"), std::string::npos);
    ASSERT_NE(Slurp(TestPKI().rsaKeyPKCS1).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    const BigNum::BN* a[] = {&k8.n, &k8.publicExp, &k8.privateExp, &k8.p, &k8.q, &k8.dp, &k8.dq, &k8.qinv};
    const BigNum::BN* b[] = {&k1.n, &k1.publicExp, &k1.privateExp, &k1.p, &k1.q, &k1.dp, &k1.dq, &k1.qinv};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(BigNum::Cmp(*a[i], *b[i]), 0) << i;
    // The key belongs to the certificate: a signature made with it verifies
    // under the certificate's public key.
    RSAKeys::RSAKeyType pub;
    auto cert = TLSCertificates::ParseCertificate(tlspeer::CertDER(TestPKI().rsaCert));
    ASSERT_TRUE(TLSCertificates::PublicKeyOf(*cert, pub));
    const Bytes digest(32, 0x5A);
    const Bytes sig = TLSRSA::Sign(HashAlgs::HashAlgorithm::sha2_256, digest, k1);
    EXPECT_TRUE(TLSRSA::CheckSignature(HashAlgs::HashAlgorithm::sha2_256, digest, pub, sig));
}

// EC keys in both PEM forms load to the same key, which belongs to its certificate: what it
// signs verifies under the certificate's key, with the curve's hash and with others (TLS 1.2
// pairs any hash with any curve), and a signature made for one kind of scheme fails another.
TEST_F(CertTest, ECPrivateKeysInBothFormsSignForTheirCertificate) {
    using namespace TLSSignatures;
    const auto& k = TestPKI();
    ASSERT_NE(Slurp(k.ecKeySEC1).find("BEGIN EC PRIVATE KEY"), std::string::npos);
    ASSERT_NE(Slurp(k.ecKey).find("BEGIN PRIVATE KEY"), std::string::npos);
    PrivateKey sec1, pkcs8, rsa;
    std::string error;
    ASSERT_TRUE(TLSCertificates::LoadPrivateKey(k.ecKeySEC1, sec1, error)) << error;
    ASSERT_TRUE(TLSCertificates::LoadPrivateKey(k.ecKey, pkcs8, error)) << error;
    ASSERT_TRUE(TLSCertificates::LoadPrivateKey(k.rsaKey, rsa, error)) << error;
    EXPECT_EQ(sec1.kind, KeyKind::ec);
    EXPECT_EQ(rsa.kind, KeyKind::rsa);
    EXPECT_EQ(Bytes(sec1.ec.d.begin(), sec1.ec.d.end()), Bytes(pkcs8.ec.d.begin(), pkcs8.ec.d.end()));
    PublicKey ecPub, rsaPub, otherEC;
    ASSERT_TRUE(TLSCertificates::PublicKeyOf(*TLSCertificates::ParseCertificate(tlspeer::CertDER(k.ecCert)), ecPub));
    ASSERT_TRUE(TLSCertificates::PublicKeyOf(*TLSCertificates::ParseCertificate(tlspeer::CertDER(k.rsaCert)), rsaPub));
    ASSERT_TRUE(TLSCertificates::PublicKeyOf(*TLSCertificates::ParseCertificate(tlspeer::CertDER(k.ecLeafCert)), otherEC));
    EXPECT_TRUE(Matches(sec1, ecPub));
    EXPECT_TRUE(Matches(rsa, rsaPub));
    EXPECT_FALSE(Matches(sec1, rsaPub));
    EXPECT_FALSE(Matches(sec1, otherEC));
    EXPECT_FALSE(Matches(rsa, ecPub));
    for (const SigType sig : ECDSASchemes) {
        SCOPED_TRACE(static_cast<int>(sig.hash));
        Bytes digest(HashAlgs::HashLength(DigestHash(sig)), 0x3C);
        const Bytes signature = Sign(sig, digest, sec1);
        ASSERT_FALSE(signature.empty());
        EXPECT_TRUE(SignatureValid(sig, digest, ecPub, signature, nullptr));
        EXPECT_FALSE(SignatureValid(sig, digest, otherEC, signature, nullptr));
        // OpenSSL agrees.
        const Bytes der = tlspeer::CertDER(k.ecCert);
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(x, nullptr);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(x), nullptr);
        ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        X509_free(x);
        digest[0] ^= 1;
        EXPECT_FALSE(SignatureValid(sig, digest, ecPub, signature, nullptr));
    }
    const Bytes digest(32, 0x11);
    const SigType ecdsa{HashAlgs::HashAlgorithm::sha2_256, SignatureAlgorithm::ecdsa};
    const SigType pkcs1{HashAlgs::HashAlgorithm::sha2_256, SignatureAlgorithm::rsa};
    EXPECT_TRUE(Sign(ecdsa, digest, rsa).empty()) << "an ECDSA scheme with an RSA key";
    EXPECT_TRUE(Sign(pkcs1, digest, sec1).empty()) << "an RSA scheme with an EC key";
    EXPECT_FALSE(SignatureValid(pkcs1, digest, ecPub, Sign(ecdsa, digest, sec1), nullptr));
    EXPECT_FALSE(SignatureValid(ecdsa, digest, rsaPub, Sign(pkcs1, digest, rsa), nullptr));
}

TEST_F(CertTest, KeyFilesThatCannotServe) {
    const std::string dir = env->Dir();
    ASSERT_TRUE(tlspeer::Run({"openssl", "pkcs8", "-topk8", "-in", TestPKI().rsaKey, "-out", dir + "/enc.key",
                              "-passout", "pass:secret"}));
    const struct {
        std::string file;
        const char* error;
    } cases[] = {
        {dir + "/absent.key", "FATAL ERROR: Cannot open "},
        {dir + "/enc.key", "unsupported private key form: ENCRYPTED PRIVATE KEY"},
        {TestPKI().ecKey, "PKCS #8 key is not an RSA key"},
        {TestPKI().rsaCert, "no private key found"},
    };
    for (const auto& c : cases) {
        RSAKeys::RSAKeyType k;
        std::string error;
        EXPECT_FALSE(TLSCertificates::LoadRSAPrivateKey(c.file, k, error)) << c.file;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_TRUE(RSAKeys::IsNilKey(k));
    }
    std::string error;
    RSAKeys::RSAKeyType k;
    EXPECT_FALSE(TLSCertificates::LoadRSAPrivateKey(dir + "/absent.key", k, error));
    EXPECT_EQ(error, "FATAL ERROR: Cannot open " + dir + "/absent.key");
    // A key of either kind: the RSA key's faults as above, and those of EC keys.
    ASSERT_TRUE(tlspeer::Run({"openssl", "pkcs8", "-topk8", "-in", TestPKI().ecKey, "-out", dir + "/ec-enc.key",
                              "-passout", "pass:secret"}));
    ASSERT_TRUE(tlspeer::Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", dir + "/ed.key"}));
    {
        // A SEC 1 key whose stored public point is another key's.
        std::string other;
        ASSERT_TRUE(tlspeer::Run({"openssl", "ec", "-in", TestPKI().ecLeafKey, "-pubout", "-outform", "DER", "-out",
                                  dir + "/other.pub"}));
        ASSERT_TRUE(tlspeer::Run({"openssl", "ec", "-in", TestPKI().ecKeySEC1, "-outform", "DER", "-out", dir + "/own.der"}));
        const std::string own = Slurp(dir + "/own.der"), pub = Slurp(dir + "/other.pub");
        Bytes der(own.begin(), own.end());
        // The last 65 bytes of both are the uncompressed point.
        std::copy(pub.end() - 65, pub.end(), der.end() - 65);
        std::ofstream(dir + "/mixed.key") << "-----BEGIN EC PRIVATE KEY-----\n"
                                          << Base64::Encode(der) << "\n-----END EC PRIVATE KEY-----\n";
    }
    const struct {
        std::string file;
        const char* error;
    } any[] = {
        {dir + "/absent.key", "FATAL ERROR: Cannot open "},
        {dir + "/ec-enc.key", "unsupported private key form: ENCRYPTED PRIVATE KEY"},
        {TestPKI().ec521Key, "curve P-521 is not accepted"},
        {dir + "/ed.key", "PKCS #8 key is neither an RSA nor an EC key"},
        {dir + "/mixed.key", "the stored public key does not belong to the private key"},
        {TestPKI().ecCert, "no private key found"},
    };
    for (const auto& c : any) {
        SCOPED_TRACE(c.file);
        TLSSignatures::PrivateKey key;
        std::string why;
        EXPECT_FALSE(TLSCertificates::LoadPrivateKey(c.file, key, why));
        EXPECT_NE(why.find(c.error), std::string::npos) << why;
        EXPECT_EQ(key.kind, TLSSignatures::KeyKind::none);
    }
}

// The server's key must belong to the first certificate of its chain, whatever its kind.
TEST_F(CertTest, TheServersKeyMustBelongToItsCertificate) {
    const auto& k = TestPKI();
    const struct {
        const char* name;
        std::string cert, key;
        bool ok;
    } cases[] = {
        {"EC, SEC 1 key", k.ecCert, k.ecKeySEC1, true},
        {"EC P-384, SEC 1 key", k.ec384Cert, k.ec384Key, true},
        {"EC, PKCS #8 key", k.ecCert, k.ecKey, true},
        {"RSA", k.rsaCert, k.rsaKey, true},
        {"EC certificate, RSA key", k.ecCert, k.rsaKey, false},
        {"RSA certificate, EC key", k.rsaCert, k.ecKey, false},
        {"EC certificate, another EC key", k.ecCert, k.ecLeafKey, false},
        {"RSA certificate, another RSA key", k.rsaCert, k.otherKey, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env->ServeSingleCertificate(c.cert, c.key);
        TransLog::TransactionLogID id = TransLog::CreateLogID("certs");
        const auto key = TLSCertificates::GetPrivateKey(Domains::Domain(), id);
        EXPECT_EQ(key != nullptr, c.ok);
        bool said = false;
        for (const auto& l : env->Log().Lines())
            said = said || (l.find("private key in " + c.key + " does not belong to the ") != std::string::npos);
        EXPECT_EQ(said, !c.ok);
        TransLog::DiscardLogID(id);
    }
}

TEST_F(CertTest, PEMFileBecomesNumberedDERFilesAndOldOnesAreKept) {
    const std::string pem = env->Dir() + "/bundle.pem";
    // Three certificates with a private key among them: the key is never
    // written out as part of a chain.
    std::ofstream(pem) << Slurp(TestPKI().leafCert) << Slurp(TestPKI().leafKey) << Slurp(TestPKI().interCert)
                       << Slurp(TestPKI().caCert);
    std::vector<std::string> list;
    ASSERT_TRUE(TLSCertificates::ProcessPEMFile(pem, list, nullptr));
    const std::string base = env->Dir() + "/bundle";
    ASSERT_EQ(list, (std::vector<std::string>{base + ".001.bin", base + ".002.bin", base + ".003.bin"}));
    const std::string certs[] = {TestPKI().leafCert, TestPKI().interCert, TestPKI().caCert};
    for (int i = 0; i < 3; ++i) {
        const std::string bin = Slurp(list[static_cast<std::size_t>(i)]);
        const Bytes der = tlspeer::CertDER(certs[i]);
        EXPECT_EQ(Bytes(bin.begin(), bin.end()), der) << i;
    }
    EXPECT_FALSE(fs::exists(base + ".004.bin"));
    // Processing again keeps the previous files as .BAK.
    std::ofstream(pem) << Slurp(TestPKI().rsaCert);
    list.clear();
    ASSERT_TRUE(TLSCertificates::ProcessPEMFile(pem, list, nullptr));
    ASSERT_EQ(list.size(), 1u);
    const Bytes oldLeaf = tlspeer::CertDER(TestPKI().leafCert);
    const std::string bak = Slurp(base + ".001.BAK");
    EXPECT_EQ(Bytes(bak.begin(), bak.end()), oldLeaf);
    const std::string now = Slurp(base + ".001.bin");
    EXPECT_EQ(Bytes(now.begin(), now.end()), tlspeer::CertDER(TestPKI().rsaCert));
}

TEST_F(CertTest, SingleCertificateModeGivesEveryDomainTheSameChainAndKey) {
    env->ServeSingleCertificate(TestPKI().chainPEM, TestPKI().leafKey);
    auto a = std::make_shared<Domains::DomainData>();
    a->name = "a.test";
    auto b = std::make_shared<Domains::DomainData>();
    b->name = "b.test";
    Bytes ma, mb;
    ASSERT_TRUE(TLSCertificates::AssembleCertificateChain(a, ma, nullptr));
    ASSERT_TRUE(TLSCertificates::AssembleCertificateChain(b, mb, nullptr));
    EXPECT_EQ(ma, mb);
    // 4 reserved bytes, the list length, then each certificate behind its length.
    const Bytes leaf = tlspeer::CertDER(TestPKI().leafCert), inter = tlspeer::CertDER(TestPKI().interCert);
    Bytes expected(4, 0);
    const std::size_t total = 6 + leaf.size() + inter.size();
    for (std::size_t v : {total, leaf.size()}) {
        expected.push_back(static_cast<std::uint8_t>(v >> 16));
        expected.push_back(static_cast<std::uint8_t>(v >> 8));
        expected.push_back(static_cast<std::uint8_t>(v));
        if (v == leaf.size()) expected.insert(expected.end(), leaf.begin(), leaf.end());
    }
    for (int s : {16, 8, 0}) expected.push_back(static_cast<std::uint8_t>(inter.size() >> s));
    expected.insert(expected.end(), inter.begin(), inter.end());
    EXPECT_EQ(ma, expected);
    const auto ka = TLSCertificates::GetPrivateKey(a, nullptr), kb = TLSCertificates::GetPrivateKey(b, nullptr);
    ASSERT_TRUE(ka);
    EXPECT_EQ(ka, kb);
    RSAKeys::RSAKeyType pub;
    ASSERT_TRUE(TLSCertificates::GetPublicKey(nullptr, a, pub));
    ASSERT_EQ(ka->kind, TLSSignatures::KeyKind::rsa);
    EXPECT_EQ(BigNum::Cmp(pub.n, ka->rsa.n), 0);
}

// The chain's bytes and hash come from the store's cache, but every change of a chain file on
// disk is seen at the next call: written over, put in place by rename, removed and put back; for
// a DER file that the profile names and for a PEM file that the store converts.
TEST_F(CertTest, ChainFollowsItsFilesOnDisk) {
    auto endsWith = [](const Bytes& m, const Bytes& cert) {
        return m.size() >= cert.size() &&
               std::equal(cert.begin(), cert.end(), m.end() - static_cast<std::ptrdiff_t>(cert.size()));
    };
    const Bytes rsa = tlspeer::CertDER(TestPKI().rsaCert), other = tlspeer::CertDER(TestPKI().otherCert);
    for (const bool pem : {false, true}) {
        SCOPED_TRACE(pem ? "PEM" : "DER");
        const std::string file = env->Dir() + (pem ? "/chain.pem" : "/chain.der");
        auto put = [&](const std::string& source, bool rename) {
            const Bytes d = tlspeer::CertDER(source);
            const std::string text = pem ? Slurp(source) : std::string(d.begin(), d.end());
            const std::string target = rename ? file + ".new" : file;
            std::ofstream(target, std::ios::binary | std::ios::trunc) << text;
            if (rename) {
                ASSERT_EQ(std::rename(target.c_str(), file.c_str()), 0);
            }
        };
        ASSERT_NO_FATAL_FAILURE(put(TestPKI().rsaCert, false));
        env->ServeSingleCertificate(file, TestPKI().rsaKey);
        Domains::Domain d;
        TransLog::TransactionLogID id = TransLog::CreateLogID("certs");
        auto chain = [&](TLSCertificates::ChainHash& hash) {
            Bytes m;
            return TLSCertificates::AssembleCertificateChain(d, m, hash, id) ? m : Bytes();
        };
        TLSCertificates::ChainHash h1{}, h2{}, h3{};
        const Bytes first = chain(h1);
        ASSERT_TRUE(endsWith(first, rsa));
        EXPECT_EQ(chain(h2), first);
        EXPECT_EQ(h2, h1) << "the same bytes, the same hash";
        std::array<std::uint8_t, 32> sha{};
        HashAlgs::HashData(HashAlgs::HashAlgorithm::sha2_256, first, sha);
        EXPECT_EQ(h1, sha);

        const struct {
            const char* name;
            const std::string* source;
            bool rename;
            const Bytes* expected;
        } steps[] = {{"written over", &TestPKI().otherCert, false, &other},
                     {"renamed into place", &TestPKI().rsaCert, true, &rsa},
                     {"written over again", &TestPKI().otherCert, false, &other}};
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            ASSERT_NO_FATAL_FAILURE(put(*step.source, step.rename));
            const Bytes now = chain(h3);
            EXPECT_TRUE(endsWith(now, *step.expected));
            HashAlgs::HashData(HashAlgs::HashAlgorithm::sha2_256, now, sha);
            EXPECT_EQ(h3, sha);
        }
        ASSERT_EQ(std::remove(file.c_str()), 0);
        Bytes none;
        EXPECT_FALSE(TLSCertificates::AssembleCertificateChain(d, none, h3, id));
        EXPECT_TRUE(env->Log().Contains("cannot open certificate file " + file));
        ASSERT_NO_FATAL_FAILURE(put(TestPKI().rsaCert, false));
        EXPECT_TRUE(endsWith(chain(h3), rsa)) << "the file is seen again once it is back";
        EXPECT_EQ(h3, h1);
        TransLog::DiscardLogID(id);
    }
}

TEST_F(CertTest, DomainsReadTheirOwnEntries) {
    const std::string profile = env->Dir() + "/Kelvor.INI";
    const std::string der = env->Dir() + "/two.der";
    {
        const Bytes d = tlspeer::CertDER(TestPKI().twoCert);
        std::ofstream(der, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
        Profile::Handle h = Profile::CreateINIFile(profile, true);
        // one.test: a PEM file and a file that cannot be opened; two.test: a
        // DER file, named relative to the profile's directory.
        std::string one = TestPKI().oneCert + std::string(1, '\0') + env->Dir() + "/missing.pem" + std::string(2, '\0');
        std::string two = std::string("two.der") + std::string(2, '\0');
        Profile::INIPutBinary(h, "one.test", "CertChain", one.data(), one.size());
        Profile::INIPutBinary(h, "two.test", "CertChain", two.data(), two.size());
        Profile::CloseINIFile(h);
    }
    TLSHandshake::SetINIname(profile);
    auto one = std::make_shared<Domains::DomainData>();
    one->name = "one.test";
    auto two = std::make_shared<Domains::DomainData>();
    two->name = "two.test";
    Bytes m1, m2;
    TransLog::TransactionLogID id = TransLog::CreateLogID("certs");
    ASSERT_TRUE(TLSCertificates::AssembleCertificateChain(one, m1, id));
    ASSERT_TRUE(TLSCertificates::AssembleCertificateChain(two, m2, id));
    const Bytes c1 = tlspeer::CertDER(TestPKI().oneCert), c2 = tlspeer::CertDER(TestPKI().twoCert);
    EXPECT_EQ(m1.size(), 4 + 3 + 3 + c1.size());
    EXPECT_EQ(Bytes(m2.end() - static_cast<std::ptrdiff_t>(c2.size()), m2.end()), c2);
    EXPECT_TRUE(env->Log().Contains("cannot open certificate file " + env->Dir() + "/missing.pem"));
    // No PrivateKey entry: no key, and a clear line.
    EXPECT_FALSE(TLSCertificates::GetPrivateKey(one, id));
    EXPECT_TRUE(env->Log().Contains("no PrivateKey entry for one.test in " + profile));
    TransLog::DiscardLogID(id);
}

TEST_F(CertTest, CertificateMessagesThatAreMalformed) {
    const Bytes cert = tlspeer::CertDER(TestPKI().rsaCert);
    auto msg = [](std::initializer_list<Bytes> certs, int adjust = 0) {
        Bytes body(3);
        for (const Bytes& c : certs) {
            body.push_back(static_cast<std::uint8_t>(c.size() >> 16));
            body.push_back(static_cast<std::uint8_t>(c.size() >> 8));
            body.push_back(static_cast<std::uint8_t>(c.size()));
            body.insert(body.end(), c.begin(), c.end());
        }
        const std::size_t total = body.size() - 3 + static_cast<std::size_t>(adjust);
        body[0] = static_cast<std::uint8_t>(total >> 16);
        body[1] = static_cast<std::uint8_t>(total >> 8);
        body[2] = static_cast<std::uint8_t>(total);
        return body;
    };
    TLSCertificates::TrustAnchors t;
    t.pinned.push_back(cert);
    TLSCertificates::VerifyOptions o;
    o.trust = &t;
    const struct {
        const char* name;
        Bytes body;
        bool ok;
        std::uint8_t alert;
    } cases[] = {
        {"good", msg({cert}), true, 0},
        {"first certificate of length 0", msg({Bytes(), cert}), false, 50},
        {"empty list", msg({}), false, 42},
        {"list length too long", msg({cert}, 1), false, 50},
        {"list length too short", msg({cert}, -1), false, 50},
        {"garbage certificate", msg({Bytes(40, 0x30)}), false, 42},
        {"two bytes", Bytes{0, 0}, false, 50},
    };
    for (const auto& c : cases) {
        TLSSignatures::PublicKey key;
        const auto r = TLSCertificates::AcceptCertificates(nullptr, c.body, 0, key, o);
        EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.reason;
        EXPECT_EQ(r.alert, c.alert) << c.name;
        EXPECT_EQ(key.kind == TLSSignatures::KeyKind::none, !c.ok) << c.name;
        EXPECT_EQ(RSAKeys::IsNilKey(key.rsa), !c.ok) << c.name;
    }
}

}  // namespace
