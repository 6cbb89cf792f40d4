// TLS 1.3 handshakes over a socket pair, X25519 and TLS_AES_128_GCM_SHA256
// with an RSA-2048 certificate: full handshakes, and resumptions by ticket
// (psk_dhe_ke); our session interface in both roles beside OpenSSL's libssl
// in both roles. Each iteration is one connection: the handshake, then one
// byte from the server, which also brings the client the server's ticket.
#include <benchmark/benchmark.h>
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
#include "TLS13Tickets.h"
#include "TLSCertificates.h"
#include "TLSsessID.h"

namespace {

using benchtls::Credentials;
using benchtls::Creds;

// ---- ours

// One connection; FALSE when it failed. serveraddr 0 keeps no tickets.
bool OneOurs(const TLSHandshake::Options& o, std::uint32_t serveraddr, bool& resumed) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    TLS::TLSsession server, client;
    auto srv = std::async(std::launch::async, [&] {
        const bool ok = TLS::OpenTLSsession(fds[1], true, 0, "", nullptr, server, o);
        const std::uint8_t one = 1;
        return ok && TLS::TLSsend(server, std::span<const std::uint8_t>(&one, 1));
    });
    TLSHandshake::Outcome out;
    bool ok = TLS::OpenTLSsession(fds[0], false, serveraddr, "localhost", nullptr, client, o, &out);
    resumed = out.resumed;
    std::uint8_t b = 0;
    std::uint32_t actual = 0;
    bool lost = false;
    // A ticket comes first and ends a receive with nothing.
    while (ok && actual == 0) {
        TLS::TLSrecv(client, std::span<std::uint8_t>(&b, 1), actual, lost);
        ok = !lost && actual != TLS::NoMoreData;
    }
    ok = srv.get() && ok;
    TLS::CloseTLSsession(client);
    TLS::CloseTLSsession(server);
    ::close(fds[0]);
    ::close(fds[1]);
    return ok;
}

void HandshakeOurs(benchmark::State& state, bool resume, bool ec) {
    const Credentials& c = Creds(ec);
    if (!c.ok) {
        state.SkipWithError("no test credentials");
        return;
    }
    benchtls::ServeOurs(c);
    TLSHandshake::Options o;
    o.minVersion = 0x0304;
    o.suites13 = {0x1301};
    std::vector<TLSCertificates::Bytes> certs;
    std::string error;
    TLSCertificates::ReadCertificateFile(c.cert, certs, error);
    o.trust.pinned = certs;
    TLS13Tickets::ClearClientTickets();
    const std::uint32_t addr = resume ? 0x0100007F : 0;
    bool resumed = false;
    if (!OneOurs(o, addr, resumed)) state.SkipWithError("first handshake failed");
    benchtls::LetFilesSettle();
    for (auto _ : state) {
        if (!OneOurs(o, addr, resumed) || resumed != resume) {
            state.SkipWithError(resumed != resume ? "resumption did not happen as asked" : "handshake failed");
            break;
        }
    }
    TLS13Tickets::ClearClientTickets();
    TLSsessID::Finish();
    TLSCertificates::ResetStore();
    TLSHandshake::ResetServerSettings();
}

// ---- OpenSSL

SSL_CTX* Context(bool server, const Credentials& c) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set1_groups_list(ctx, "X25519");
    if (server) {
        SSL_CTX_use_certificate_file(ctx, c.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, c.key.c_str(), SSL_FILETYPE_PEM);
        // One ticket per connection, as our server sends.
        SSL_CTX_set_num_tickets(ctx, 1);
    } else {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    }
    return ctx;
}

// One connection offering *session when set; *session becomes the new ticket's session.
bool OneOpenSSL(SSL_CTX* sctx, SSL_CTX* cctx, SSL_SESSION** session, bool& resumed) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    SSL* s = SSL_new(sctx);
    SSL* cl = SSL_new(cctx);
    SSL_set_fd(s, fds[1]);
    SSL_set_fd(cl, fds[0]);
    if (session != nullptr && *session != nullptr) SSL_set_session(cl, *session);
    auto srv = std::async(std::launch::async, [&] {
        const unsigned char one = 1;
        return SSL_accept(s) == 1 && SSL_write(s, &one, 1) == 1;
    });
    unsigned char b = 0;
    bool ok = SSL_connect(cl) == 1 && SSL_read(cl, &b, 1) == 1;
    ok = srv.get() && ok;
    resumed = SSL_session_reused(cl) == 1;
    if (ok && session != nullptr) {
        if (*session != nullptr) SSL_SESSION_free(*session);
        *session = SSL_get1_session(cl);
    }
    // Ended as ours are, without close_notify; marked as shut down, or libssl
    // would count the session as broken and never offer it again.
    SSL_set_shutdown(cl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_set_shutdown(s, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(cl);
    SSL_free(s);
    ::close(fds[0]);
    ::close(fds[1]);
    return ok;
}

void HandshakeOpenSSL(benchmark::State& state, bool resume, bool ec) {
    const Credentials& c = Creds(ec);
    if (!c.ok) {
        state.SkipWithError("no test credentials");
        return;
    }
    SSL_CTX* sctx = Context(true, c);
    SSL_CTX* cctx = Context(false, c);
    SSL_SESSION* session = nullptr;
    bool resumed = false;
    if (resume && !OneOpenSSL(sctx, cctx, &session, resumed)) state.SkipWithError("first handshake failed");
    for (auto _ : state) {
        if (!OneOpenSSL(sctx, cctx, resume ? &session : nullptr, resumed) || resumed != resume) {
            state.SkipWithError(resumed != resume ? "resumption did not happen as asked" : "OpenSSL handshake failed");
            break;
        }
    }
    if (session != nullptr) SSL_SESSION_free(session);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}

}  // namespace

// RSA-2048 certificates, then ECDSA P-256 ones.
BENCHMARK_CAPTURE(HandshakeOurs, full, false, false)->Name("tls13-handshake-x25519-aes128-gcm/ours")->UseRealTime();
BENCHMARK_CAPTURE(HandshakeOpenSSL, full, false, false)->Name("tls13-handshake-x25519-aes128-gcm/openssl")->UseRealTime();
BENCHMARK_CAPTURE(HandshakeOurs, resumed, true, false)->Name("tls13-resumed-x25519-aes128-gcm/ours")->UseRealTime();
BENCHMARK_CAPTURE(HandshakeOpenSSL, resumed, true, false)->Name("tls13-resumed-x25519-aes128-gcm/openssl")->UseRealTime();
BENCHMARK_CAPTURE(HandshakeOurs, fullEc, false, true)->Name("tls13-handshake-x25519-aes128-gcm-ecdsa-p256/ours")->UseRealTime();
BENCHMARK_CAPTURE(HandshakeOpenSSL, fullEc, false, true)
    ->Name("tls13-handshake-x25519-aes128-gcm-ecdsa-p256/openssl")
    ->UseRealTime();

BENCHMARK_MAIN();
