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

#include "BigNum.h"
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

TEST_F(CertTest, ECDSACertificateIsUnsupported) {
    TLSCertificates::TrustAnchors t;
    t.pinned.push_back(tlspeer::CertDER(TestPKI().ecCert));
    const auto r = Check({tlspeer::CertDER(TestPKI().ecCert)}, t);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.alert, 43);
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
    EXPECT_EQ(BigNum::Cmp(pub.n, ka->n), 0);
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
        RSAKeys::RSAKeyType key;
        const auto r = TLSCertificates::AcceptCertificates(nullptr, c.body, 0, key, o);
        EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.reason;
        EXPECT_EQ(r.alert, c.alert) << c.name;
        EXPECT_EQ(RSAKeys::IsNilKey(key), !c.ok) << c.name;
    }
}

}  // namespace
