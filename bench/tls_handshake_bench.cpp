// Full TLS 1.2 handshakes (no resumption), client and server together, on
// X25519 with AES-128-GCM: an ECDSA P-256 certificate beside an RSA-2048 one.
// Ours: both roles of the library over a socket pair, the server on a second
// thread. OpenSSL: both roles of libssl in one thread over a memory BIO pair.
// Each side checks the other's signature and Finished; neither caches the
// session.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "Profile.h"
#include "TLS.h"
#include "TLSCertificates.h"
#include "TLSsessID.h"

namespace {

// A key and a self-signed certificate for localhost, made once with libcrypto.
struct Credentials {
    std::string dir, key, cert;
    bool ok = false;
};

Credentials Make(bool ec) {
    Credentials r;
    char templ[] = "/tmp/tls_handshake_bench.XXXXXX";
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

const Credentials& Creds(bool ec) {
    static const Credentials rsa = Make(false), ecdsa = Make(true);
    return ec ? ecdsa : rsa;
}

// ---- ours

void HandshakeOurs(benchmark::State& state, bool ec) {
    const Credentials& c = Creds(ec);
    if (!c.ok) {
        state.SkipWithError("no credentials");
        return;
    }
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
    TLSHandshake::Options o;
    o.suites = {ec ? TLSCipherSuites::CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
                   : TLSCipherSuites::CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256};
    std::string error;
    TLSCertificates::ReadCertificateFile(c.cert, o.trust.pinned, error);
    for (auto _ : state) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        TLS::TLSsession server, client;
        TLSHandshake::Outcome out;
        auto srv = std::async(std::launch::async,
                              [&] { return TLS::OpenTLSsession(fds[1], true, 0, "", nullptr, server, o); });
        // Address 0: the client neither offers nor keeps a session, so every handshake is full.
        const bool cok = TLS::OpenTLSsession(fds[0], false, 0, "localhost", nullptr, client, o, &out);
        const bool sok = srv.get();
        if (!cok || !sok || out.resumed || out.group != TLSECgroups::ECgroup::x25519) state.SkipWithError("handshake failed");
        TLS::CloseTLSsession(client);
        TLS::CloseTLSsession(server);
        ::close(fds[0]);
        ::close(fds[1]);
    }
    state.SetItemsProcessed(state.iterations());
    TLSsessID::Finish();
    TLSCertificates::ResetStore();
    TLSHandshake::ResetServerSettings();
}

// ---- OpenSSL

SSL_CTX* Context(bool server, const Credentials& c, const char* cipher) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, cipher);
    // X25519 for the exchange; P-256 listed too, as a TLS 1.2 client must list the curve of
    // an ECDSA certificate (RFC 8422 §5.1) - ours lists it by default.
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256");
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (server) {
        SSL_CTX_use_certificate_file(ctx, c.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, c.key.c_str(), SSL_FILETYPE_PEM);
    }
    return ctx;
}

void HandshakeOpenSSL(benchmark::State& state, bool ec) {
    const Credentials& c = Creds(ec);
    if (!c.ok) {
        state.SkipWithError("no credentials");
        return;
    }
    const char* cipher = ec ? "ECDHE-ECDSA-AES128-GCM-SHA256" : "ECDHE-RSA-AES128-GCM-SHA256";
    SSL_CTX* sctx = Context(true, c, cipher);
    SSL_CTX* cctx = Context(false, c, cipher);
    for (auto _ : state) {
        SSL* s = SSL_new(sctx);
        SSL* cl = SSL_new(cctx);
        BIO *b1 = nullptr, *b2 = nullptr;
        BIO_new_bio_pair(&b1, 0, &b2, 0);
        SSL_set_bio(cl, b1, b1);
        SSL_set_bio(s, b2, b2);
        SSL_set_connect_state(cl);
        SSL_set_accept_state(s);
        bool cdone = false, sdone = false;
        for (int round = 0; round < 20 && !(cdone && sdone); ++round) {
            if (!cdone) cdone = SSL_do_handshake(cl) == 1;
            if (!sdone) sdone = SSL_do_handshake(s) == 1;
        }
        if (!cdone || !sdone || SSL_get_negotiated_group(cl) != NID_X25519) state.SkipWithError("OpenSSL handshake failed");
        SSL_free(cl);
        SSL_free(s);
    }
    state.SetItemsProcessed(state.iterations());
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}

}  // namespace

BENCHMARK_CAPTURE(HandshakeOurs, ecdsa, true)->Name("tls12-handshake-ecdhe-ecdsa-p256-x25519/ours")->UseRealTime();
BENCHMARK_CAPTURE(HandshakeOpenSSL, ecdsa, true)->Name("tls12-handshake-ecdhe-ecdsa-p256-x25519/openssl")->UseRealTime();
BENCHMARK_CAPTURE(HandshakeOurs, rsa, false)->Name("tls12-handshake-ecdhe-rsa-2048-x25519/ours")->UseRealTime();
BENCHMARK_CAPTURE(HandshakeOpenSSL, rsa, false)->Name("tls12-handshake-ecdhe-rsa-2048-x25519/openssl")->UseRealTime();

BENCHMARK_MAIN();
