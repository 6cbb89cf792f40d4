// The TLS 1.2 record layer: record I/O on a socket with MAC-then-encrypt
// protection, CBC records checked in constant time.
#include "TLSRecord.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "AES.h"
#include "HMACG.h"
#include "HashAlgs.h"
#include "OSRandom.h"
#include "SecretMarks.h"
#include "TLS13KeySchedule.h"
#include "TLSAlerts.h"
#include "TLSBase.h"
#include "TLSCompression.h"
#include "TLSConstTime.h"
#include "Wipe.h"

namespace TLSRecord {

using HMACtype::HMACType;
using TLSCrypt::BulkCipherAlgorithm;
using TLSCrypt::CipherType;

namespace {

constexpr std::size_t kHeader = 5;
constexpr std::size_t kMaxMacKey = 128;
constexpr std::size_t kMaxMac = 64;
// Room after a record body for MAC, padding and IV when protecting.
constexpr std::size_t kOutSlack = 16 + kMaxMac + 256;

// Alert descriptions this layer sends.
constexpr std::uint8_t kUnexpectedMessage = 10;
constexpr std::uint8_t kBadRecordMac = 20;
constexpr std::uint8_t kRecordOverflow = 22;

struct DirState {
    std::uint64_t seqnum = 0;
    TLSCompression::CompressionMethod compression = TLSCompression::CompressionMethod::nocompression;
    HMACType mac = HMACType::nullhmac;
    std::uint32_t mackeylength = 0;
    std::uint32_t maclength = 0;
    std::array<std::uint8_t, kMaxMacKey> mackey{};
    BulkCipherAlgorithm cipher = BulkCipherAlgorithm::nocipher;
    std::array<std::uint8_t, 16> iv{};
    TLSCrypt::EncrRule rule;
    bool cipherchange = false;
    // TLS 1.3 protection (RFC 8446 §5.2): the traffic secret stays for key updates.
    bool tls13 = false;
    HMACType hash13 = HMACType::hmacsha256;
    TLSSecret::SecretBytes secret13;

    bool Unprotected() const noexcept {
        return cipher == BulkCipherAlgorithm::nocipher && mac == HMACType::nullhmac;
    }
};

}  // namespace

struct RLStateRecord {
    bool server = false;
    bool tracing = false;
    TransLog::LogRef logID;
    std::uint32_t MaxSize = MaxPlaintext;
    int sock = -1;
    int timeoutMs = DefaultTimeoutMs;
    DirState param[2];
    bool failed = false;
    std::optional<std::uint8_t> sentAlert;
    // Received records are read into rawIn and unprotected into CRbuff;
    // outgoing plaintext is assembled in PTbuff and protected into
    // cipherOut, so a received fragment survives sending in between.
    std::array<std::uint8_t, BufferSize> CRbuff;
    std::array<std::uint8_t, BufferSize> PTbuff;
    std::array<std::uint8_t, BufferSize> rawIn;
    std::array<std::uint8_t, kHeader + MaxPlaintext + kOutSlack> cipherOut;

    DirState& In() { return param[static_cast<int>(Direction::in)]; }
    DirState& Out() { return param[static_cast<int>(Direction::out)]; }
};

void RLStateDelete::operator()(RLStateRecord* p) const noexcept {
    if (p == nullptr) return;
    for (auto& d : p->param) {
        TLSCrypt::ClearRule(d.rule);
        platform::SecureWipe(d.mackey.data(), d.mackey.size());
        platform::SecureWipe(d.iv.data(), d.iv.size());
        platform::SecureWipe(std::span<std::uint8_t>(d.secret13));
    }
    platform::SecureWipe(p->CRbuff.data(), p->CRbuff.size());
    platform::SecureWipe(p->PTbuff.data(), p->PTbuff.size());
    platform::SecureWipe(p->rawIn.data(), p->rawIn.size());
    platform::SecureWipe(p->cipherOut.data(), p->cipherOut.size());
    delete p;
}

void TextType::SetData(std::span<const std::uint8_t> data) {
    const std::size_t n = std::min<std::size_t>(data.size(), 0xFFFF);
    owned.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    fragment = owned.empty() ? nullptr : owned.data();
    length = static_cast<std::uint16_t>(n);
}

namespace {

// ---------------------------------------------------------------- socket I/O

// The system's text for a failed read; a read that ended without an error ended because
// the peer closed.
std::string ReadFailureText(int err) {
    return err == 0 ? std::string("the connection was closed") : std::string(std::strerror(err));
}

using Clock = std::chrono::steady_clock;

class Deadline {
public:
    explicit Deadline(int timeoutMs) : forever_(timeoutMs < 0) {
        if (!forever_) end_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    // Milliseconds left for poll(); -1 for no limit.
    int Remaining() const {
        if (forever_) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }

private:
    bool forever_;
    Clock::time_point end_{};
};

enum class IoEnd { ok, eof, error, timeout };

struct IoResult {
    std::size_t count = 0;
    IoEnd end = IoEnd::ok;
    int err = 0;
};

// Logs why a record header did not arrive whole. TRUE when the connection is lost (a
// timed-out or cut header); a clean close or a failed read before any byte is not.
bool LogShortHeader(TransLog::LogRef logID, const IoResult& hr) {
    if (hr.count == 0 && hr.end != IoEnd::timeout) {
        TransLog::LogTransaction(logID, "No TLS record: " + ReadFailureText(hr.err));
        return false;
    }
    const std::string why = hr.end == IoEnd::timeout ? std::string("timed out") : ReadFailureText(hr.err);
    if (hr.count == 0)
        TransLog::LogTransaction(logID, "No TLS record: " + why);
    else
        TransLog::LogTransaction(logID, "Only " + std::to_string(hr.count) + " of 5 TLS record header bytes: " + why);
    return true;
}

// Reads exactly n bytes unless the peer closes, an error occurs or the
// deadline passes; partial reads are simply continued.
IoResult RecvAll(int fd, std::uint8_t* buf, std::size_t n, const Deadline& deadline) {
    IoResult r;
    while (r.count < n) {
        pollfd pfd{fd, POLLIN, 0};
        const int pr = ::poll(&pfd, 1, deadline.Remaining());
        if (pr < 0) {
            if (errno == EINTR) continue;
            r.end = IoEnd::error;
            r.err = errno;
            return r;
        }
        if (pr == 0) {
            r.end = IoEnd::timeout;
            r.err = ETIMEDOUT;
            return r;
        }
        const ssize_t got = ::recv(fd, buf + r.count, n - r.count, 0);
        if (got > 0) {
            r.count += static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) {
            r.end = IoEnd::eof;
            r.err = 0;
            return r;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        r.end = IoEnd::error;
        r.err = errno;
        return r;
    }
    return r;
}

// Writes all n bytes, continuing partial writes; never raises SIGPIPE.
IoResult SendAll(int fd, const std::uint8_t* buf, std::size_t n, const Deadline& deadline) {
    IoResult r;
    while (r.count < n) {
        const ssize_t sent = ::send(fd, buf + r.count, n - r.count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            r.count += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            r.end = IoEnd::error;
            r.err = errno;
            return r;
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int pr = ::poll(&pfd, 1, deadline.Remaining());
        if (pr < 0 && errno != EINTR) {
            r.end = IoEnd::error;
            r.err = errno;
            return r;
        }
        if (pr == 0) {
            r.end = IoEnd::timeout;
            r.err = ETIMEDOUT;
            return r;
        }
    }
    return r;
}

// ---------------------------------------------------------------- logging

void Log(TransLog::LogRef id, std::string_view text) { TransLog::LogTransaction(id, text); }

// Label, then " XX" per byte, a new line whenever a line passes 48 characters.
void LogContent(TransLog::LogRef id, std::string_view label, std::span<const std::uint8_t> data) {
    std::string line(label);
    for (std::uint8_t b : data) {
        line += ' ';
        TLSBase::AppendHex(b, line);
        if (line.size() > 48) {
            Log(id, line);
            line.clear();
        }
    }
    if (!line.empty()) Log(id, line);
}

void LogHexLines(TransLog::LogRef id, std::span<const std::uint8_t> data) {
    for (std::size_t i = 0; i < data.size(); i += 15) {
        std::string line;
        for (std::size_t j = i; j < std::min(data.size(), i + 15); ++j) {
            line += ' ';
            TLSBase::AppendHex(data[j], line);
        }
        Log(id, line);
    }
}

// The offending bytes; after a bad header also whatever follows it on the
// socket right now (up to 100 bytes, without waiting).
void LogFaultyData(RLStateRecord& s, TransLog::LogRef id, std::span<const std::uint8_t> data, bool header) {
    LogHexLines(id, data);
    if (!header) return;
    std::uint8_t more[100];
    const ssize_t got = ::recv(s.sock, more, sizeof(more), MSG_DONTWAIT);
    if (got < 0) {
        Log(id, "recv() failed");
    } else if (got == 0) {
        Log(id, "recv() returned no data");
    } else {
        Log(id, "recv() returned " + std::to_string(got) + " bytes");
        LogHexLines(id, std::span<const std::uint8_t>(more, static_cast<std::size_t>(got)));
    }
}

// ---------------------------------------------------------------- MAC

// seq_num || type || version || length, what the MAC covers before the
// fragment (RFC 5246 §6.2.3.1).
void MacHeader(const DirState& d, std::uint8_t type, std::uint8_t maj, std::uint8_t min, std::size_t length,
               std::uint8_t (&head)[13]) {
    for (int i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(d.seqnum >> (56 - 8 * i));
    head[8] = type;
    head[9] = maj;
    head[10] = min;
    head[11] = static_cast<std::uint8_t>(length >> 8);
    head[12] = static_cast<std::uint8_t>(length);
}

// The 12-byte nonce of an AEAD record: GCM's fixed IV and the explicit part
// (RFC 5288 §3), or ChaCha20's IV XORed with the padded sequence number
// (RFC 7905 §2).
void AeadNonce(const DirState& d, std::span<const std::uint8_t> explicitPart, std::uint8_t (&nonce)[12]) {
    if (!explicitPart.empty()) {
        std::memcpy(nonce, d.iv.data(), 4);
        std::memcpy(nonce + 4, explicitPart.data(), 8);
        return;
    }
    std::memcpy(nonce, d.iv.data(), 12);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(d.seqnum >> (56 - 8 * i));
}

// HMAC over seq_num || type || version || length || fragment (RFC 5246 §6.2.3.1).
void GenerateMAC(const DirState& d, std::uint8_t type, std::uint8_t maj, std::uint8_t min,
                 std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
    std::uint8_t head[13];
    MacHeader(d, type, maj, min, plaintext.size(), head);
    HMACG::HMAC_context ctx = HMACG::HMAC_Init(d.mac, std::span<const std::uint8_t>(d.mackey.data(), d.mackeylength));
    HMACG::HMAC_Update(ctx, head);
    HMACG::HMAC_Update(ctx, plaintext);
    std::uint8_t full[kMaxMac];
    HMACG::HMAC_Final(ctx, full);
    std::memcpy(out, full, d.maclength);
    platform::SecureWipe(full, sizeof(full));
}

// Copies the M MAC bytes that start at secret offset macStart (somewhere in
// [lo, hi], and hi + M is the end of the record) without a branch or an
// access that depends on the offset. One pass over the candidate bytes
// gathers the MAC rotated by (macStart - lo) mod M; a rotation in masked
// power-of-two steps then puts it in order. (Testing every offset against
// every MAC byte cost M times as much: some 5% of a bulk transfer.)
void ExtractMAC(const std::uint8_t* rec, std::size_t lo, std::size_t hi, std::size_t macStart, std::size_t M,
                std::uint8_t* out) {
    std::uint8_t rot[kMaxMac] = {};
    const std::uint32_t start = static_cast<std::uint32_t>(macStart), end = start + static_cast<std::uint32_t>(M);
    std::uint32_t shift = 0;
    std::size_t j = 0;  // (o - lo) mod M
    for (std::size_t o = lo; o < hi + M; ++o) {
        const std::uint32_t o32 = static_cast<std::uint32_t>(o);
        shift |= static_cast<std::uint32_t>(j) & TLSConstTime::IsEqual(o32, start);
        const std::uint32_t inMac = ~TLSConstTime::IsLess(o32, start) & TLSConstTime::IsLess(o32, end);
        rot[j] |= static_cast<std::uint8_t>(rec[o] & inMac);
        if (++j == M) j = 0;
    }
    // rot[(shift + k) mod M] holds MAC byte k.
    std::uint8_t moved[kMaxMac];
    for (std::size_t step = 1, bit = 0; step < M; step <<= 1, ++bit) {
        const std::uint32_t take = TLSConstTime::FromBit(shift >> bit);
        for (std::size_t k = 0; k < M; ++k) moved[k] = rot[(k + step) % M];
        for (std::size_t k = 0; k < M; ++k) rot[k] = TLSConstTime::Select8(take, moved[k], rot[k]);
    }
    std::memcpy(out, rot, M);
    platform::SecureWipe(rot, sizeof(rot));
    platform::SecureWipe(moved, sizeof(moved));
}

// ---------------------------------------------------------------- protection

// Unprotects body (in s.rawIn) into s.CRbuff. FALSE for every kind of
// failure alike; plainLen receives the plaintext length.
bool Unprotect(RLStateRecord& s, TransLog::LogRef, std::uint8_t type, std::uint8_t maj, std::uint8_t min,
               std::size_t len, std::size_t& plainLen) {
    DirState& d = s.In();
    const std::size_t M = d.maclength;
    plainLen = 0;
    switch (TLSCrypt::TypeOfCipher(d.cipher)) {
        case CipherType::AEADcipher: {
            const std::size_t n = TLSCrypt::ExplicitNonceLength(d.cipher), T = TLSCrypt::AEADTagLength;
            if (len < n + T) return false;
            const std::size_t L = len - n - T;
            std::uint8_t nonce[12];
            AeadNonce(d, std::span<const std::uint8_t>(s.rawIn.data(), n), nonce);
            std::uint8_t aad[13];
            MacHeader(d, type, maj, min, L, aad);
            std::memcpy(s.CRbuff.data(), s.rawIn.data() + n, L);
            if (!TLSCrypt::OpenAEAD(d.rule, nonce, aad, std::span<std::uint8_t>(s.CRbuff.data(), L),
                                    std::span<const std::uint8_t, 16>(s.rawIn.data() + n + L, T)))
                return false;
            plainLen = L;
            return true;
        }
        case CipherType::streamcipher: {
            if (len < M) return false;
            std::memcpy(s.CRbuff.data(), s.rawIn.data(), len);
            if (!TLSCrypt::DoDecryption(d.rule, {}, std::span<std::uint8_t>(s.CRbuff.data(), len))) return false;
            const std::size_t L = len - M;
            if (M != 0) {
                std::uint8_t expected[kMaxMac];
                GenerateMAC(d, type, maj, min, std::span<const std::uint8_t>(s.CRbuff.data(), L), expected);
                const std::uint32_t ok = TLSConstTime::EqualBytes(expected, s.CRbuff.data() + L, M);
                platform::SecureWipe(expected, sizeof(expected));
                if (!ok) return false;
            }
            plainLen = L;
            return true;
        }
        case CipherType::blockcipher: {
            const std::size_t B = TLSCrypt::BlockSize(d.cipher);
            // Public length checks: whole blocks after the IV, room for MAC and
            // at least the padding-length byte.
            const std::size_t minBody = ((M + 1 + B - 1) / B) * B;
            if (len < B || (len - B) % B != 0 || len - B < minBody) return false;
            const std::size_t C = len - B;
            std::memcpy(s.CRbuff.data(), s.rawIn.data() + B, C);
            if (!TLSCrypt::DoDecryption(d.rule, std::span<const std::uint8_t>(s.rawIn.data(), B),
                                        std::span<std::uint8_t>(s.CRbuff.data(), C)))
                return false;
            std::size_t padTotal = 0;
            const std::uint32_t padOk =
                TLSCrypt::CheckPadding(std::span<const std::uint8_t>(s.CRbuff.data(), C), M, padTotal);
            // With bad padding the MAC is still computed, over the record as if
            // it had no padding at all (RFC 5246 §6.2.3.2). L is secret until the
            // verdict: the MAC's work depends only on the bounds hi - 256 .. hi.
            std::size_t L = C - M - padTotal;
            std::uint32_t macOk = 0xFFFFFFFF;
            if (M != 0) {
                std::uint8_t expected[kMaxMac], received[kMaxMac];
                std::uint8_t head[13];
                MacHeader(d, type, maj, min, L, head);
                const std::size_t hi = C - M;
                const std::size_t lo = hi > 256 ? hi - 256 : 0;
                if (!HMACG::HMAC_ConstTime(d.mac, std::span<const std::uint8_t>(d.mackey.data(), d.mackeylength),
                                           head, std::span<const std::uint8_t>(s.CRbuff.data(), hi), L, lo,
                                           std::span<std::uint8_t>(expected, M)))
                    return false;
                ExtractMAC(s.CRbuff.data(), lo, hi, L, M, received);
                macOk = TLSConstTime::EqualBytes(expected, received, M);
                platform::SecureWipe(expected, sizeof(expected));
                platform::SecureWipe(received, sizeof(received));
            }
            // The verdict and, for a good record, its length are what the peer learns
            // anyway (an alert, or the data): public from here on.
            std::uint32_t verdict = padOk & macOk;
            SecretMarks::Public(&verdict, sizeof verdict);
            if (!verdict) return false;
            SecretMarks::Public(&L, sizeof L);
            plainLen = L;
            return true;
        }
    }
    return false;
}

// AES-CBC with HMAC-SHA-256 or HMAC-SHA-1 where the processor can run the
// two together: the MAC and the encryption of the plaintext's whole blocks
// in one pass from the plaintext straight into the record (data), then the
// last partial block, MAC and padding. Nothing (the caller takes the
// ordinary path) for other ciphers, MACs and processors; otherwise whether
// it worked.
std::optional<bool> ProtectStitched(const DirState& d, std::uint8_t type, std::uint8_t maj, std::uint8_t min,
                                    std::span<const std::uint8_t> plain, const std::uint8_t* iv, std::uint8_t* data,
                                    std::size_t pad) {
    if (d.cipher != BulkCipherAlgorithm::aes128_cbc && d.cipher != BulkCipherAlgorithm::aes256_cbc) return std::nullopt;
    const HashAlgs::HashAlgorithm alg = HMACtype::MACfunction(d.mac);
    if (alg != HashAlgs::HashAlgorithm::sha2_256 && alg != HashAlgs::HashAlgorithm::sha1) return std::nullopt;
    const std::size_t keyLen = TLSCrypt::KeyLength(d.cipher);
    AES::AEScontext aes = AES::AES_CBCopen(false, false, static_cast<std::uint32_t>(8 * keyLen),
                                           std::span<const std::uint8_t>(d.rule.key.data(), keyLen),
                                           std::span<const std::uint8_t>(iv, AES::BlockSize));
    if (!AES::CanEncryptWithHash(aes)) return std::nullopt;
    const std::size_t L = plain.size(), M = d.maclength;
    std::uint8_t head[13];
    MacHeader(d, type, maj, min, L, head);
    std::uint8_t mac[kMaxMac];
    const std::optional<std::size_t> done =
        HMACG::HMAC_EncryptCBC(d.mac, std::span<const std::uint8_t>(d.mackey.data(), d.mackeylength), head, plain,
                               aes, std::span<std::uint8_t>(data, L), std::span<std::uint8_t>(mac, M));
    if (!done) return std::nullopt;
    const std::size_t e = *done;
    std::memcpy(data + e, plain.data() + e, L - e);
    std::memcpy(data + L, mac, M);
    platform::SecureWipe(mac, sizeof(mac));
    std::memset(data + L + M, static_cast<int>(pad - 1), pad);
    const std::span<std::uint8_t> all(data, L + M + pad);
    std::size_t outpos = e;
    bool ok = AES::AESprocess(aes, all.subspan(e), all, outpos);
    ok = AES::AESfinal(aes, all, outpos) && ok;
    return ok && outpos == all.size();
}

// Protects the plaintext in s.PTbuff[0..L) into s.cipherOut after the
// header; bodyLen receives the protected length.
bool Protect(RLStateRecord& s, TransLog::LogRef id, std::uint8_t type, std::uint8_t maj, std::uint8_t min,
             std::size_t L, std::size_t& bodyLen) {
    DirState& d = s.Out();
    const std::size_t M = d.maclength;
    std::uint8_t* body = s.cipherOut.data() + kHeader;
    const std::span<const std::uint8_t> plain(s.PTbuff.data(), L);
    switch (TLSCrypt::TypeOfCipher(d.cipher)) {
        case CipherType::AEADcipher: {
            // GCM's explicit nonce is the sequence number: unique per key without a random source.
            const std::size_t n = TLSCrypt::ExplicitNonceLength(d.cipher), T = TLSCrypt::AEADTagLength;
            for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<std::uint8_t>(d.seqnum >> (56 - 8 * i));
            std::uint8_t nonce[12];
            AeadNonce(d, std::span<const std::uint8_t>(body, n), nonce);
            std::uint8_t aad[13];
            MacHeader(d, type, maj, min, L, aad);
            std::memcpy(body + n, plain.data(), L);
            bodyLen = n + L + T;
            return TLSCrypt::SealAEAD(d.rule, nonce, aad, std::span<std::uint8_t>(body + n, L),
                                      std::span<std::uint8_t, 16>(body + n + L, T));
        }
        case CipherType::streamcipher: {
            std::memcpy(body, plain.data(), L);
            if (M != 0) GenerateMAC(d, type, maj, min, plain, body + L);
            bodyLen = L + M;
            return TLSCrypt::DoEncryption(d.rule, {}, std::span<std::uint8_t>(body, bodyLen));
        }
        case CipherType::blockcipher: {
            const std::size_t B = TLSCrypt::BlockSize(d.cipher);
            const std::size_t pad = TLSCrypt::PaddingLength(L + M, B);
            std::uint8_t* iv = body;
            std::uint8_t* data = body + B;
            platform::RandomBytes(std::span<std::uint8_t>(iv, B));
            // The trace shows the padded plaintext, which the one-pass form never holds.
            if (M != 0 && !s.tracing) {
                if (const std::optional<bool> r = ProtectStitched(d, type, maj, min, plain, iv, data, pad)) {
                    bodyLen = B + L + M + pad;
                    return *r;
                }
            }
            std::memcpy(data, plain.data(), L);
            if (M != 0) GenerateMAC(d, type, maj, min, plain, data + L);
            std::memset(data + L + M, static_cast<int>(pad - 1), pad);
            const std::size_t n = L + M + pad;
            if (s.tracing) LogContent(id, "after padding", std::span<const std::uint8_t>(data, n));
            bodyLen = B + n;
            return TLSCrypt::DoEncryption(d.rule, std::span<const std::uint8_t>(iv, B),
                                          std::span<std::uint8_t>(data, n));
        }
    }
    return false;
}

bool PutSmallFragment(RLStateRecord& s, TransLog::LogRef id, std::uint8_t type, std::uint8_t maj,
                      std::uint8_t min, std::span<const std::uint8_t> data);

// RFC 8446 §5.3: the direction's IV XORed with the padded sequence number.
void Nonce13(const DirState& d, std::uint8_t (&nonce)[12]) {
    std::memcpy(nonce, d.iv.data(), 12);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(d.seqnum >> (56 - 8 * i));
}

// A TLS 1.3 record (outer type application_data) into s.CRbuff: the
// TLSInnerPlaintext's content, its real type in innerType. FALSE when the
// tag does not verify; innerType 0 when the record held only padding.
bool Unprotect13(RLStateRecord& s, const std::uint8_t (&header)[kHeader], std::size_t len, std::size_t& plainLen,
                 std::uint8_t& innerType) {
    DirState& d = s.In();
    constexpr std::size_t T = TLSCrypt::AEADTagLength;
    plainLen = 0;
    innerType = 0;
    if (len < T) return false;
    const std::size_t L = len - T;
    std::uint8_t nonce[12];
    Nonce13(d, nonce);
    std::memcpy(s.CRbuff.data(), s.rawIn.data(), L);
    if (!TLSCrypt::OpenAEAD(d.rule, nonce, header, std::span<std::uint8_t>(s.CRbuff.data(), L),
                            std::span<const std::uint8_t, T>(s.rawIn.data() + L, T)))
        return false;
    // The padding is zeros after the type byte. It is there to hide the
    // text's length, so the scan takes the same time whatever its length:
    // n ends one past the last nonzero byte.
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < L; ++i)
        n = TLSConstTime::Select(~TLSConstTime::IsZero(s.CRbuff[i]), static_cast<std::uint32_t>(i + 1), n);
    // What the layer delivers: the length and the type.
    SecretMarks::Public(&n, sizeof n);
    if (n == 0) return true;
    innerType = s.CRbuff[n - 1];
    SecretMarks::Public(&innerType, sizeof innerType);
    plainLen = n - 1;
    return true;
}

// Protects s.PTbuff[0..L) as a TLS 1.3 record of real type `type` into
// s.cipherOut after the header, which is written here (application_data, 3.3).
bool Protect13(RLStateRecord& s, std::uint8_t type, std::size_t L, std::size_t& bodyLen) {
    DirState& d = s.Out();
    constexpr std::size_t T = TLSCrypt::AEADTagLength;
    std::uint8_t* out = s.cipherOut.data();
    std::uint8_t* body = out + kHeader;
    std::memcpy(body, s.PTbuff.data(), L);
    body[L] = type;
    bodyLen = L + 1 + T;
    out[0] = ApplicationDataType;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<std::uint8_t>(bodyLen >> 8);
    out[4] = static_cast<std::uint8_t>(bodyLen);
    std::uint8_t nonce[12];
    Nonce13(d, nonce);
    const bool ok = TLSCrypt::SealAEAD(d.rule, nonce, std::span<const std::uint8_t>(out, kHeader),
                                       std::span<std::uint8_t>(body, L + 1), std::span<std::uint8_t, T>(body + L + 1, T));
    SecretMarks::Public(body, bodyLen);  // the sealed record goes on the wire
    return ok;
}

// Sends a fatal alert after a faulty record and marks the connection dead.
void FailWithAlert(RLStateRecord& s, TransLog::LogRef id, std::uint8_t description) {
    if (s.failed) return;
    const std::uint8_t alert[2] = {2, description};
    PutSmallFragment(s, id, AlertType, 3, 3, alert);
    s.sentAlert = description;
    s.failed = true;
}

bool PutSmallFragment(RLStateRecord& s, TransLog::LogRef id, std::uint8_t type, std::uint8_t maj,
                      std::uint8_t min, std::span<const std::uint8_t> data) {
    if (maj != 3 || min != 3) {
        Log(id, "version error in PutFragment");
        return false;
    }
    if (s.failed) return false;
    DirState& d = s.Out();
    if (d.seqnum == UINT64_MAX) {
        // RFC 5246 §6.1: sequence numbers must not wrap.
        Log(id, "output sequence number exhausted");
        s.failed = true;
        return false;
    }
    const std::size_t L = data.size();
    if (data.data() != s.PTbuff.data() && L != 0) std::memmove(s.PTbuff.data(), data.data(), L);
    const std::span<const std::uint8_t> plain(s.PTbuff.data(), L);
    if (s.tracing) LogContent(id, "sending", plain);

    std::size_t bodyLen = 0;
    // RFC 8446 §5: the compatibility change_cipher_spec goes out unprotected.
    const bool plain13 = d.tls13 && type == ChangeCipherSpecType;
    bool protectedOk;
    if (plain13) {
        std::memcpy(s.cipherOut.data() + kHeader, plain.data(), L);
        bodyLen = L;
        protectedOk = true;
    } else {
        protectedOk = d.tls13 ? Protect13(s, type, L, bodyLen) : Protect(s, id, type, maj, min, L, bodyLen);
    }
    bool ok = protectedOk;
    if (ok) {
        std::uint8_t* out = s.cipherOut.data();
        if (!d.tls13 || plain13) {
            out[0] = type;
            out[1] = maj;
            out[2] = min;
            out[3] = static_cast<std::uint8_t>(bodyLen >> 8);
            out[4] = static_cast<std::uint8_t>(bodyLen);
        }
        if (s.tracing) LogContent(id, "after encryption", std::span<const std::uint8_t>(out + kHeader, bodyLen));
        const IoResult r = SendAll(s.sock, out, kHeader + bodyLen, Deadline(s.timeoutMs));
        if (r.count != kHeader + bodyLen) {
            Log(id, "Not all body output sent");
            ok = false;
        }
        TLSBase::SetDummyData(std::span<std::uint8_t>(out, kHeader + bodyLen));
    }
    if (!plain13) ++d.seqnum;
    // After a fatal alert the connection is closed (RFC 5246 §7.2.2).
    if (type == AlertType && L >= 1 && data[0] == 2) s.failed = true;
    return ok;
}

bool PutData(RLStateRecord& s, TransLog::LogRef id, std::uint8_t type, std::uint8_t maj, std::uint8_t min,
             std::span<const std::uint8_t> data) {
    if (s.failed) return false;
    if (data.size() <= s.MaxSize) return PutSmallFragment(s, id, type, maj, min, data);
    for (std::size_t pos = 0; pos < data.size(); pos += s.MaxSize) {
        const std::size_t n = std::min<std::size_t>(s.MaxSize, data.size() - pos);
        if (!PutSmallFragment(s, id, type, maj, min, data.subspan(pos, n))) return false;
    }
    return true;
}

bool InBuffers(const RLStateRecord& s, const std::uint8_t* p) {
    auto inside = [p](const auto& a) {
        return p >= a.data() && p < a.data() + a.size();
    };
    return inside(s.CRbuff) || inside(s.PTbuff) || inside(s.rawIn) || inside(s.cipherOut);
}

}  // namespace

// ---------------------------------------------------------------- interface

RLState TLSRecordInit(int S, bool server, std::span<std::uint8_t>& ptbuffaddr, TransLog::LogRef logID) {
    RLState st(new RLStateRecord());
    st->server = server;
    st->sock = S;
    st->logID = logID;
    ptbuffaddr = std::span<std::uint8_t>(st->PTbuff.data(), st->PTbuff.size());
    return st;
}

void TLSRecordClose(RLState& sess) { sess.reset(); }

void SetTimeout(const RLState& sess, int milliseconds) {
    if (sess) sess->timeoutMs = milliseconds;
}

bool SetCipher(const RLState& sess, bool server_write, bool truncate_MAC, BulkCipherAlgorithm newcipher,
               HMACType newmac, std::span<const std::uint8_t> MACKey, std::span<const std::uint8_t> cryptKey,
               std::span<const std::uint8_t> newIV) {
    if (!sess) return false;
    RLStateRecord& s = *sess;
    const bool output = server_write == s.server;
    if (MACKey.size() > kMaxMacKey || newIV.size() > 16 || cryptKey.size() != TLSCrypt::KeyLength(newcipher)) {
        Log(s.logID, "SetCipher: key lengths do not fit the cipher");
        return false;
    }
    DirState& d = s.param[output ? 1 : 0];
    TLSCrypt::EncrRule fresh;
    if (!TLSCrypt::SetRule(fresh, newcipher, cryptKey)) {
        Log(s.logID, "SetCipher: cipher cannot be set up");
        return false;
    }
    TLSCrypt::ClearRule(d.rule);
    d.rule = std::move(fresh);
    d.cipher = newcipher;
    d.mac = newmac;
    std::uint32_t ml = static_cast<std::uint32_t>(HMACtype::MACLength(newmac));
    if (truncate_MAC && ml > 10) ml = 10;
    d.maclength = ml;
    platform::SecureWipe(d.mackey.data(), d.mackey.size());
    std::copy(MACKey.begin(), MACKey.end(), d.mackey.begin());
    d.mackeylength = static_cast<std::uint32_t>(MACKey.size());
    if (!newIV.empty()) std::copy(newIV.begin(), newIV.end(), d.iv.begin());
    d.seqnum = 0;
    d.cipherchange = true;
    std::string msg = "Switched to ";
    msg += output ? "output" : "input";
    msg += " cipher ";
    TLSCrypt::AppendCipherName(newcipher, msg);
    msg += '/';
    HMACtype::AppendHMACName(newmac, msg);
    Log(s.logID, msg);
    return true;
}

bool SetCipher13(const RLState& sess, bool output, BulkCipherAlgorithm cipher, HMACType hash,
                 std::span<const std::uint8_t> secret) {
    if (!sess) return false;
    RLStateRecord& s = *sess;
    if (TLSCrypt::TypeOfCipher(cipher) != CipherType::AEADcipher || secret.size() != TLS13KeySchedule::HashLength(hash) ||
        secret.empty()) {
        Log(s.logID, "SetCipher13: secret or cipher unusable");
        return false;
    }
    const TLS13KeySchedule::TrafficKeys k = TLS13KeySchedule::KeysFromSecret(hash, cipher, secret);
    TLSCrypt::EncrRule fresh;
    if (k.key.empty() || k.iv.size() != 12 || !TLSCrypt::SetRule(fresh, cipher, k.key)) {
        Log(s.logID, "SetCipher13: cipher cannot be set up");
        return false;
    }
    DirState& d = s.param[output ? 1 : 0];
    TLSCrypt::ClearRule(d.rule);
    d.rule = std::move(fresh);
    d.cipher = cipher;
    d.mac = HMACType::nullhmac;
    d.maclength = 0;
    d.mackeylength = 0;
    std::copy(k.iv.begin(), k.iv.end(), d.iv.begin());
    d.tls13 = true;
    d.hash13 = hash;
    platform::SecureWipe(std::span<std::uint8_t>(d.secret13));
    d.secret13.assign(secret.begin(), secret.end());
    d.seqnum = 0;
    d.cipherchange = !output;
    std::string msg = "Switched to TLS 1.3 ";
    msg += output ? "output" : "input";
    msg += " cipher ";
    TLSCrypt::AppendCipherName(cipher, msg);
    Log(s.logID, msg);
    return true;
}

bool UpdateTrafficSecret(const RLState& sess, bool output) {
    if (!sess) return false;
    DirState& d = sess->param[output ? 1 : 0];
    if (!d.tls13) return false;
    TLSSecret::SecretBytes next = TLS13KeySchedule::NextTrafficSecret(d.hash13, d.secret13);
    const bool ok = !next.empty() && SetCipher13(sess, output, d.cipher, d.hash13, next);
    platform::SecureWipe(std::span<std::uint8_t>(next));
    return ok;
}

bool IsTLS13(const RLState& sess, Direction d) { return sess && sess->param[static_cast<int>(d)].tls13; }

bool GetFragment(const RLState& sess, TransLog::LogRef logID, TextType& ptbuffer, bool& ConnectionLost) {
    ConnectionLost = false;
    ptbuffer.contenttype = 0;
    ptbuffer.length = 0;
    ptbuffer.fragment = nullptr;
    ptbuffer.owned.clear();
    if (!sess) return false;
    RLStateRecord& s = *sess;
    if (s.failed) {
        Log(logID, "GetFragment: connection already failed");
        return false;
    }
    const Deadline deadline(s.timeoutMs);

    // 1. The header, however many reads it takes.
    std::uint8_t header[kHeader];
    const IoResult hr = RecvAll(s.sock, header, kHeader, deadline);
    if (hr.count < kHeader) {
        if (LogShortHeader(logID, hr)) ConnectionLost = true;
        return false;
    }
    const std::uint8_t type = header[0];
    const std::size_t len = static_cast<std::size_t>(header[3]) << 8 | header[4];

    // 2, 3. Header checks.
    if (type < ChangeCipherSpecType || type > ApplicationDataType) {
        Log(logID, "invalid values in header");
        LogFaultyData(s, logID, header, true);
        FailWithAlert(s, logID, kUnexpectedMessage);
        return false;
    }
    DirState& d = s.In();
    // RFC 8446 §5: under 1.3 protection only application_data records are
    // protected; a change_cipher_spec passes unprotected (the handshake
    // decides whether it is the one allowed), anything else is refused.
    const bool plainCCS = d.tls13 && type == ChangeCipherSpecType;
    if (d.tls13 && !plainCCS && type != ApplicationDataType) {
        Log(logID, "unprotected record of type " + std::to_string(type) + " under TLS 1.3 protection");
        FailWithAlert(s, logID, kUnexpectedMessage);
        return false;
    }
    const std::size_t limit = d.Unprotected() || plainCCS ? MaxPlaintext : d.tls13 ? MaxPlaintext + 256 : MaxCiphertext;
    if (len > limit) {
        Log(logID, "Fragment length error");
        Log(logID, "Header claims length is " + std::to_string(len));
        LogFaultyData(s, logID, header, true);
        FailWithAlert(s, logID, kRecordOverflow);
        return false;
    }

    // 4. The body.
    const IoResult br = RecvAll(s.sock, s.rawIn.data(), len, deadline);
    if (br.count < len) {
        Log(logID, "Did not receive fragment body");
        Log(logID, "type=" + std::to_string(type) + ", length=" + std::to_string(len) + ", " +
                       std::to_string(br.count) + " bytes received");
        ConnectionLost = true;
        return false;
    }

    // 5. Trace.
    if (s.tracing) {
        TLSSecret::Bytes whole(kHeader + len);
        std::copy_n(header, kHeader, whole.begin());
        std::copy_n(s.rawIn.begin(), len, whole.begin() + kHeader);
        LogContent(logID, "received", whole);
    }
    d.cipherchange = false;
    if (d.seqnum == UINT64_MAX) {
        Log(logID, "input sequence number exhausted");
        s.failed = true;
        return false;
    }

    // 6, 7. Decryption and MAC, one verdict for every way of failing.
    std::size_t plainLen = 0;
    std::uint8_t deliveredType = type;
    if (plainCCS) {
        std::memcpy(s.CRbuff.data(), s.rawIn.data(), len);
        plainLen = len;
    } else if (d.tls13) {
        const bool ok = Unprotect13(s, header, len, plainLen, deliveredType);
        ++d.seqnum;
        if (!ok) {
            Log(logID, "record does not verify");
            FailWithAlert(s, logID, kBadRecordMac);
            return false;
        }
        // RFC 8446 §5.4: all padding and no type, or a type that is never protected.
        if (deliveredType == 0 || deliveredType < AlertType || deliveredType > ApplicationDataType) {
            Log(logID, "protected record without a valid inner content type");
            FailWithAlert(s, logID, kUnexpectedMessage);
            return false;
        }
    } else {
        const bool ok = Unprotect(s, logID, type, header[1], header[2], len, plainLen);
        ++d.seqnum;
        if (!ok) {
            Log(logID, "MAC mismatch in input");
            FailWithAlert(s, logID, kBadRecordMac);
            return false;
        }
    }
    if (plainLen > MaxPlaintext) {
        Log(logID, "Fragment length error");
        Log(logID, "Decrypted length is " + std::to_string(plainLen));
        FailWithAlert(s, logID, kRecordOverflow);
        return false;
    }

    // 8. Decompression (null) and delivery.
    if (plainLen == 0) Log(logID, "Empty fragment received");
    ptbuffer.contenttype = deliveredType;
    ptbuffer.majversion = header[1];
    ptbuffer.minversion = header[2];
    ptbuffer.length = static_cast<std::uint16_t>(plainLen);
    ptbuffer.fragment = s.CRbuff.data();
    TLSCompression::Decompress(d.compression, ptbuffer);
    // A fatal alert from the peer closes the connection (RFC 5246 §7.2.2);
    // the record is still delivered so that the caller can log it.
    if (deliveredType == AlertType && plainLen >= 1 && s.CRbuff[0] == 2) s.failed = true;
    return true;
}

bool PutFragment(const RLState& sess, TransLog::LogRef logID, TextType& buffer) {
    if (!sess) return false;
    RLStateRecord& s = *sess;
    bool ok;
    if (buffer.majversion != 3 || buffer.minversion != 3) {
        Log(logID, "version error in PutFragment");
        ok = false;
    } else {
        ok = PutData(s, logID, buffer.contenttype, buffer.majversion, buffer.minversion, buffer.Data());
    }
    if (!buffer.owned.empty()) {
        TLSBase::SetDummyData(std::span<std::uint8_t>(buffer.owned.data(), buffer.owned.size()));
        buffer.owned = TLSSecret::SecretBytes();
    }
    buffer.fragment = nullptr;
    buffer.length = 0;
    return ok;
}

bool PutFragment(const RLState& sess, TransLog::LogRef logID, std::uint8_t contenttype,
                 std::span<const std::uint8_t> data) {
    if (!sess) return false;
    return PutData(*sess, logID, contenttype, 3, 3, data);
}

void DiscardFragment(const RLState& sess, TextType& buffer) {
    const bool inside = sess && buffer.fragment != nullptr && InBuffers(*sess, buffer.fragment);
    if (!inside && !buffer.owned.empty()) {
        TLSBase::SetDummyData(std::span<std::uint8_t>(buffer.owned.data(), buffer.owned.size()));
        buffer.owned = TLSSecret::SecretBytes();
    }
    buffer.fragment = nullptr;
    buffer.length = 0;
}

void RecordTrace(const RLState& session, bool on) {
    if (!session) return;
    session->tracing = on;
    Log(session->logID, on ? "Record tracing is on" : "Record tracing is off");
}

void FirstNBytes(TransLog::LogRef logID, std::string_view, std::span<const std::uint8_t>, std::size_t) {
    TLSBase::NYI(logID, "FirstNBytes");
}

std::uint64_t SequenceNumber(const RLState& sess, Direction d) {
    return sess ? sess->param[static_cast<int>(d)].seqnum : 0;
}

void SetSequenceNumber(const RLState& sess, Direction d, std::uint64_t value) {
    if (sess) sess->param[static_cast<int>(d)].seqnum = value;
}

bool CipherChanged(const RLState& sess) { return sess && sess->In().cipherchange; }

std::optional<std::uint8_t> SentAlert(const RLState& sess) {
    return sess ? sess->sentAlert : std::nullopt;
}

bool Failed(const RLState& sess) { return sess && sess->failed; }

std::span<std::uint8_t> PlaintextBuffer(const RLState& sess) {
    return sess ? std::span<std::uint8_t>(sess->PTbuff.data(), sess->PTbuff.size()) : std::span<std::uint8_t>();
}

}  // namespace TLSRecord
