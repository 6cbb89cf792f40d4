// Full TLS 1.2 handshakes (no resumption), client and server together, on
// X25519 with AES-128-GCM: an ECDSA P-256 certificate beside an RSA-2048 one.
// Both implementations run both roles over a socket pair, the server on a
// second thread.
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
#include "BenchTLS.h"
#include "TLS.h"
#include "TLSCertificates.h"
#include "TLSsessID.h"

namespace {

using benchtls::Credentials;
using benchtls::Creds;

// ---- ours

void HandshakeOurs(benchmark::State& state, bool ec) {
    const Credentials& c = Creds(ec);
    if (!c.ok) {
        state.SkipWithError("no credentials");
        return;
    }
    benchtls::ServeOurs(c);
    TLSHandshake::Options o;
    o.suites = {ec ? TLSCipherSuites::CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
                   : TLSCipherSuites::CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256};
    std::string error;
    TLSCertificates::ReadCertificateFile(c.cert, o.trust.pinned, error);
    auto one = [&] {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
        TLS::TLSsession server, client;
        TLSHandshake::Outcome out;
        auto srv = std::async(std::launch::async,
                              [&] { return TLS::OpenTLSsession(fds[1], true, 0, "", nullptr, server, o); });
        // Address 0: the client neither offers nor keeps a session, so every handshake is full.
        const bool cok = TLS::OpenTLSsession(fds[0], false, 0, "localhost", nullptr, client, o, &out);
        const bool sok = srv.get();
        TLS::CloseTLSsession(client);
        TLS::CloseTLSsession(server);
        ::close(fds[0]);
        ::close(fds[1]);
        return cok && sok && !out.resumed && out.group == TLSECgroups::ECgroup::x25519;
    };
    if (!one()) state.SkipWithError("first handshake failed");
    benchtls::LetFilesSettle();
    for (auto _ : state) {
        if (!one()) {
            state.SkipWithError("handshake failed");
            break;
        }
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
        // The same transport as ours: a socket pair, the server on a second thread.
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("no socket pair");
            break;
        }
        SSL* s = SSL_new(sctx);
        SSL* cl = SSL_new(cctx);
        SSL_set_fd(s, fds[1]);
        SSL_set_fd(cl, fds[0]);
        auto srv = std::async(std::launch::async, [&] { return SSL_accept(s) == 1; });
        bool ok = SSL_connect(cl) == 1;
        ok = srv.get() && ok;
        if (!ok || SSL_get_negotiated_group(cl) != NID_X25519) state.SkipWithError("OpenSSL handshake failed");
        SSL_free(cl);
        SSL_free(s);
        ::close(fds[0]);
        ::close(fds[1]);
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
