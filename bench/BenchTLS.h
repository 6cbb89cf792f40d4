// What the TLS figures share: a key and a self-signed certificate for
// localhost, written as PEM files for both implementations (made with
// libcrypto), and our server's settings that serve them.
#pragma once
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "Profile.h"
#include "TLS.h"
#include "TLSCertificates.h"
#include "TLSHandshake.h"
#include "TLSsessID.h"

namespace benchtls {

struct Credentials {
    std::string dir, key, cert;
    bool ok = false;
};

// RSA-2048, or ECDSA on P-256 when ec.
inline Credentials MakeCredentials(bool ec) {
    Credentials r;
    char templ[] = "/tmp/tls_bench.XXXXXX";
    if (::mkdtemp(templ) == nullptr) return r;
    r.dir = templ;
    r.key = r.dir + "/key.pem";
    r.cert = r.dir + "/cert.pem";
    EVP_PKEY* pkey = ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(r.key.c_str(), "w");
    FILE* g = std::fopen(r.cert.c_str(), "w");
    r.ok = f && g && PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
           PEM_write_X509(g, x) == 1;
    if (f) std::fclose(f);
    if (g) std::fclose(g);
    X509_free(x);
    EVP_PKEY_free(pkey);
    return r;
}

// Made once per program.
inline const Credentials& Creds(bool ec = false) {
    static const Credentials rsa = MakeCredentials(false), ecdsa = MakeCredentials(true);
    return ec ? ecdsa : rsa;
}

// Our server serves these credentials from a profile beside them, with a
// session cache kept in memory only.
inline void ServeOurs(const Credentials& c) {
    TLSsessID::StartOptions so;
    so.persistent = false;
    TLSsessID::Start(so);
    const std::string profile = c.dir + "/Kelvor.INI";
    {
        Profile::Handle h = Profile::OpenINIFile(profile);
        if (!Profile::INIValid(h)) h = Profile::CreateINIFile(profile, true);
        std::string chain = c.cert;
        chain.append(2, '\0');
        Profile::INIPutString(h, "$SYS", "PrivateKey", c.key);
        Profile::INIPutBinary(h, "$SYS", "CertChain", chain.data(), chain.size());
        Profile::CloseINIFile(h);
    }
    TLSCertificates::ResetStore();
    TLSHandshake::SetINIname(profile);
    TLS::SetSingleCertificateMode();
}

// Our server reads its certificate, key and profile again while they are
// younger than a couple of seconds (they may still be being written); a
// running server's files are older than that. The figures start once they
// are: after a first connection, which also writes the converted chain.
inline void LetFilesSettle() { std::this_thread::sleep_for(std::chrono::seconds(3)); }

}  // namespace benchtls
