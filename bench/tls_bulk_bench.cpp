// Bulk throughput of TLS_RSA_WITH_AES_128_CBC_SHA256 (and _SHA) records over
// a socket pair: our session interface beside OpenSSL's libssl doing the same
// work.
// Each 16 KiB record is protected by one end and unprotected by the other on
// the same thread, so the figure is the CPU cost of both directions.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "Profile.h"
#include "BenchTLS.h"
#include "TLS.h"
#include "TLSCertificates.h"
#include "TLSsessID.h"

namespace {

constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kChunksPerIteration = 64;  // 1 MiB
constexpr std::uint64_t kIterationBytes = kChunk * kChunksPerIteration;

using benchtls::Credentials;
using benchtls::Creds;

// ---- ours

void BulkOurs(benchmark::State& state, TLSCipherSuites::CipherSuite suite) {
    const Credentials& c = Creds();
    if (!c.ok) {
        state.SkipWithError("no test credentials");
        return;
    }
    benchtls::ServeOurs(c);

    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    TLSHandshake::Options o;
    o.suites = {suite};
    std::vector<TLSCertificates::Bytes> certs;
    std::string error;
    TLSCertificates::ReadCertificateFile(c.cert, certs, error);
    o.trust.pinned = certs;
    TLS::TLSsession server, client;
    auto srv = std::async(std::launch::async, [&] { return TLS::OpenTLSsession(fds[1], true, 0, "", nullptr, server, o); });
    const bool cok = TLS::OpenTLSsession(fds[0], false, 0, "localhost", nullptr, client, o);
    if (!srv.get() || !cok) {
        state.SkipWithError("handshake failed");
    } else {
        const std::vector<std::uint8_t> data(kChunk, 0x5A);
        std::vector<std::uint8_t> buf(kChunk);
        bool ok = true;
        for (auto _ : state) {
            for (std::size_t i = 0; i < kChunksPerIteration && ok; ++i) {
                ok = TLS::TLSsend(client, data);
                std::size_t got = 0;
                while (ok && got < kChunk) {
                    std::uint32_t actual = 0;
                    bool lost = false;
                    TLS::TLSrecv(server, std::span<std::uint8_t>(buf).subspan(got), actual, lost);
                    ok = !lost && actual != TLS::NoMoreData;
                    got += actual;
                }
            }
        }
        if (!ok) state.SkipWithError("transfer failed");
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kIterationBytes));
    }
    TLS::CloseTLSsession(client);
    TLS::CloseTLSsession(server);
    ::close(fds[0]);
    ::close(fds[1]);
    TLSsessID::Finish();
    TLSCertificates::ResetStore();
    TLSHandshake::ResetServerSettings();
}

// ---- OpenSSL

SSL_CTX* Context(bool server, const Credentials& c, const char* cipherList) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, cipherList);
    // The same record form as ours: MAC-then-encrypt.
    SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC);
    if (server) {
        SSL_CTX_use_certificate_file(ctx, c.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, c.key.c_str(), SSL_FILETYPE_PEM);
    }
    return ctx;
}

void BulkOpenSSL(benchmark::State& state, const char* cipherList) {
    const Credentials& c = Creds();
    if (!c.ok) {
        state.SkipWithError("no test credentials");
        return;
    }
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    SSL_CTX* sctx = Context(true, c, cipherList);
    SSL_CTX* cctx = Context(false, c, cipherList);
    SSL* s = SSL_new(sctx);
    SSL* cl = SSL_new(cctx);
    SSL_set_fd(s, fds[1]);
    SSL_set_fd(cl, fds[0]);
    auto srv = std::async(std::launch::async, [&] { return SSL_accept(s) == 1; });
    const bool cok = SSL_connect(cl) == 1;
    if (!srv.get() || !cok) {
        state.SkipWithError("OpenSSL handshake failed");
    } else {
        const std::vector<std::uint8_t> data(kChunk, 0x5A);
        std::vector<std::uint8_t> buf(kChunk);
        bool ok = true;
        for (auto _ : state) {
            for (std::size_t i = 0; i < kChunksPerIteration && ok; ++i) {
                ok = SSL_write(cl, data.data(), static_cast<int>(data.size())) == static_cast<int>(kChunk);
                std::size_t got = 0;
                while (ok && got < kChunk) {
                    const int n = SSL_read(s, buf.data() + got, static_cast<int>(kChunk - got));
                    ok = n > 0;
                    got += ok ? static_cast<std::size_t>(n) : 0;
                }
            }
        }
        if (!ok) state.SkipWithError("transfer failed");
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kIterationBytes));
    }
    SSL_free(cl);
    SSL_free(s);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace

BENCHMARK_CAPTURE(BulkOurs, sha256, TLSCipherSuites::CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA256)
    ->Name("tls12-aes128-cbc-sha256-bulk/ours");
BENCHMARK_CAPTURE(BulkOpenSSL, sha256, "AES128-SHA256")->Name("tls12-aes128-cbc-sha256-bulk/openssl");
BENCHMARK_CAPTURE(BulkOurs, sha1, TLSCipherSuites::CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA)
    ->Name("tls12-aes128-cbc-sha-bulk/ours");
BENCHMARK_CAPTURE(BulkOpenSSL, sha1, "AES128-SHA")->Name("tls12-aes128-cbc-sha-bulk/openssl");

BENCHMARK_MAIN();
