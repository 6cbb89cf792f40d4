// TLS library figures beside OpenSSL doing the same work: the ECDH P-256
// shared secret, and AES-128-CBC with HMAC-SHA-256 record protection
// (protect, send over a socket pair, receive, check) of 16 KiB records.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "TLSCipherSuites.h"
#include "TLSECgroups.h"
#include "TLSPRF.h"
#include "TLSRecord.h"

namespace {

// ---------------------------------------------------------------- ECDH P-256

void EcdhP256Ours(benchmark::State& state) {
    TLSECgroups::SecretBytes d1, d2, secret;
    TLSECgroups::Bytes q1, q2;
    TLSECgroups::PubPrivPair(TLSECgroups::ECgroup::secp256r1, d1, q1);
    TLSECgroups::PubPrivPair(TLSECgroups::ECgroup::secp256r1, d2, q2);
    for (auto _ : state) {
        TLSECgroups::SharedSecret(TLSECgroups::ECgroup::secp256r1, d1, q2, secret);
        benchmark::DoNotOptimize(secret.data());
    }
}

EVP_PKEY* OpenSSLP256Key() {
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

void EcdhP256OpenSSL(benchmark::State& state) {
    EVP_PKEY* mine = OpenSSLP256Key();
    EVP_PKEY* peer = OpenSSLP256Key();
    std::array<unsigned char, 32> secret{};
    for (auto _ : state) {
        // Peer public key arrives as a point and is checked, as in a handshake.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peer);
        std::size_t n = secret.size();
        EVP_PKEY_derive(ctx, secret.data(), &n);
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(secret.data());
    }
    EVP_PKEY_free(mine);
    EVP_PKEY_free(peer);
}

BENCHMARK(EcdhP256Ours)->Name("ecdh_p256/ours");
BENCHMARK(EcdhP256OpenSSL)->Name("ecdh_p256/openssl");

// ---------------------------------------------------------------- records

constexpr std::size_t kRecord = 16384;

void RecordOurs(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    const int big = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    std::span<std::uint8_t> b1, b2;
    auto sender = TLSRecord::TLSRecordInit(fds[0], false, b1, nullptr);
    auto receiver = TLSRecord::TLSRecordInit(fds[1], true, b2, nullptr);
    const auto suite = TLSCipherSuites::CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA256;
    std::array<std::uint8_t, 48> master{};
    std::array<std::uint8_t, 32> cr{}, sr{};
    std::vector<std::uint8_t> kb(TLSCipherSuites::KeyBlockSize(suite));
    TLSPRF::GenerateKeyBlock(TLSPRF::PRFAlgorithm::tls_prf_sha256, master, sr, cr, kb);
    TLSCipherSuites::Commit(sender, suite, false, false, kb);
    TLSCipherSuites::Commit(receiver, suite, false, false, kb);
    const std::vector<std::uint8_t> data(kRecord, 0x61);
    for (auto _ : state) {
        TLSRecord::PutFragment(sender, nullptr, TLSRecord::ApplicationDataType, data);
        TLSRecord::TextType t;
        bool lost = false;
        if (!TLSRecord::GetFragment(receiver, nullptr, t, lost)) state.SkipWithError("record refused");
        benchmark::DoNotOptimize(t.fragment);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
    ::close(fds[0]);
    ::close(fds[1]);
}

void Hmac(EVP_MAC* mac, const unsigned char* key, const unsigned char* head, const unsigned char* data,
          std::size_t n, unsigned char* out) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, key, 32, params);
    EVP_MAC_update(ctx, head, 13);
    EVP_MAC_update(ctx, data, n);
    std::size_t len = 0;
    EVP_MAC_final(ctx, out, &len, 32);
    EVP_MAC_CTX_free(ctx);
}

// The same steps with libcrypto: MAC, pad, CBC-encrypt with a fresh IV,
// send, receive, decrypt, check padding and MAC.
void RecordOpenSSL(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    const int big = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    std::array<unsigned char, 16> key{};
    std::array<unsigned char, 32> macKey{};
    const std::vector<std::uint8_t> data(kRecord, 0x61);
    std::vector<std::uint8_t> out(5 + 16 + kRecord + 64), in(out.size());
    std::uint64_t seq = 0;
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    for (auto _ : state) {
        unsigned char head[13] = {};
        for (int i = 0; i < 8; ++i) head[i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
        head[8] = 23;
        head[9] = 3;
        head[10] = 3;
        head[11] = static_cast<unsigned char>(kRecord >> 8);
        head[12] = static_cast<unsigned char>(kRecord);
        std::vector<std::uint8_t> body(data);
        unsigned char mac[32];
        Hmac(hmac, macKey.data(), head, body.data(), body.size(), mac);
        body.insert(body.end(), mac, mac + 32);
        const std::size_t pad = 16 - (body.size() + 1) % 16;
        body.insert(body.end(), pad + 1, static_cast<std::uint8_t>(pad));
        unsigned char* iv = out.data() + 5;
        RAND_bytes(iv, 16);
        EVP_EncryptInit_ex(enc, EVP_aes_128_cbc(), nullptr, key.data(), iv);
        EVP_CIPHER_CTX_set_padding(enc, 0);
        int n = 0;
        EVP_EncryptUpdate(enc, out.data() + 21, &n, body.data(), static_cast<int>(body.size()));
        const std::size_t len = 16 + static_cast<std::size_t>(n);
        out[0] = 23;
        out[1] = 3;
        out[2] = 3;
        out[3] = static_cast<unsigned char>(len >> 8);
        out[4] = static_cast<unsigned char>(len);
        ::send(fds[0], out.data(), 5 + len, MSG_NOSIGNAL);
        std::size_t got = 0;
        while (got < 5 + len) got += static_cast<std::size_t>(::recv(fds[1], in.data() + got, 5 + len - got, 0));
        EVP_DecryptInit_ex(dec, EVP_aes_128_cbc(), nullptr, key.data(), in.data() + 5);
        EVP_CIPHER_CTX_set_padding(dec, 0);
        int m = 0;
        EVP_DecryptUpdate(dec, in.data() + 21, &m, in.data() + 21, static_cast<int>(len - 16));
        const std::size_t p = in[20 + static_cast<std::size_t>(m)];
        const std::size_t plain = static_cast<std::size_t>(m) - p - 1 - 32;
        unsigned char check[32];
        Hmac(hmac, macKey.data(), head, in.data() + 21, plain, check);
        if (CRYPTO_memcmp(check, in.data() + 21 + plain, 32) != 0) state.SkipWithError("mac");
        ++seq;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
    EVP_MAC_free(hmac);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    ::close(fds[0]);
    ::close(fds[1]);
}

BENCHMARK(RecordOurs)->Name("record_aes128_cbc_sha256/ours");
BENCHMARK(RecordOpenSSL)->Name("record_aes128_cbc_sha256/openssl");

}  // namespace

BENCHMARK_MAIN();
