// The shared part of the TLS 1.3 handshake: transcript, secrets, key
// shares, CertificateVerify and the conversions of the Certificate message.
#include "TLS13Handshake.h"

#include <algorithm>

#include "TLSAlerts.h"
#include "TLSConstTime.h"
#include "TLSSignatures.h"
#include "Wipe.h"

namespace TLSHandshake::detail {

using TLSECgroups::ECgroup;

const std::array<std::uint8_t, 32> kHelloRetryRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

bool Group13(ECgroup g) { return std::find(std::begin(kGroups13), std::end(kGroups13), g) != std::end(kGroups13); }

// Listing TLS 1.2 suites but no TLS 1.3 ones switches TLS 1.3 off, even with maxVersion at 0x0304.
// With both lists empty it stays on, and Suites13 supplies the defaults.
bool Allows13(const Options& o) {
    return o.maxVersion >= kVersion13 && o.minVersion <= kVersion13 && (o.suites.empty() || !o.suites13.empty());
}
bool Allows12(const Options& o) { return o.minVersion <= kVersion12 && o.maxVersion >= kVersion12; }

std::vector<std::uint16_t> Suites13(const Options& o) {
    std::vector<std::uint16_t> out;
    if (o.suites13.empty()) {
        const auto d = TLS13KeySchedule::DefaultSuites();
        return {d.begin(), d.end()};
    }
    // Unknown codes are dropped and a repeat keeps its first place, so A, B, A gives A, B. A list
    // holding nothing but unknown codes gives an empty result, not the defaults.
    for (std::uint16_t s : o.suites13)
        if (TLS13KeySchedule::SuiteOf(s).code != 0 && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    return out;
}

// SHA-256 is a placeholder so that the context is valid. BeginTranscript or ReplaceWithMessageHash
// starts it again with the suite's own hash.
State13::State13() : transcript(HashAlgs::HashInit(HashAlgs::HashAlgorithm::sha2_256)) {}

State13::~State13() {
    // A secret added to State13 has to be named in this list too, or this loop will not wipe it.
    for (SecretBytes* s : {&early, &handshakeSecret, &master, &clientHS, &serverHS, &clientAP, &serverAP, &resumption})
        platform::SecureWipe(std::span<std::uint8_t>(*s));
}

// t.suite must be set before this call, because it picks the hash. Whatever the transcript held is
// discarded.
void BeginTranscript(State13& t, std::span<const std::uint8_t> firstHello) {
    t.transcript = HashAlgs::HashInit(t.suite.hash);
    HashAlgs::HashUpdate(t.transcript, firstHello);
}

// Also restarts the transcript, so the HelloRetryRequest and the second ClientHello have to be
// added after it, in that order.
void ReplaceWithMessageHash(State13& t, std::span<const std::uint8_t> firstHello) {
    std::uint8_t h[HashAlgs::MaxHashLength];
    const std::size_t n = HashAlgs::HashData(t.suite.hash, firstHello, h);
    t.transcript = HashAlgs::HashInit(t.suite.hash);
    // A handshake header for a message whose body is the hash: with SHA-256 it is FE 00 00 20, and
    // 36 bytes enter the transcript in place of the first hello.
    const std::uint8_t head[4] = {kMessageHash, 0, 0, static_cast<std::uint8_t>(n)};
    HashAlgs::HashUpdate(t.transcript, head);
    HashAlgs::HashUpdate(t.transcript, std::span<const std::uint8_t>(h, n));
}

void Add13(State13& t, std::span<const std::uint8_t> msg) { HashAlgs::HashUpdate(t.transcript, msg); }

// The running context stays open, so messages can still be added after a hash has been taken at
// this point.
Bytes Hash13(const State13& t) { return TLS13KeySchedule::CurrentHash(t.transcript, t.suite.hash); }

namespace {

// Logs a secret line as the NSS key log format has it when the caller asked
// for one (tests compare with a peer's log); nothing otherwise.
void KeyLog(CommonState& st, std::string_view label, std::span<const std::uint8_t> secret) {
    if (!st.opts->keyLog) return;
    std::string line(label);
    line += ' ';
    TLSBase::AppendHexString(st.client_random, 0, st.client_random.size(), false, line);
    line += ' ';
    TLSBase::AppendHexString(secret, 0, secret.size(), false, line);
    st.opts->keyLog(line);
}

}  // namespace

// Call this when the transcript ends with the ServerHello: both traffic secrets are bound to the
// hash taken here, and a message more or less gives keys the peer does not have.
bool DeriveHandshakeSecrets(CommonState& st, State13& t, std::span<const std::uint8_t> psk,
                            std::span<const std::uint8_t> shared) {
    const auto mac = t.suite.mac;
    // An early secret that is already set is kept, and psk is then ignored.
    if (t.early.empty()) t.early = TLS13KeySchedule::EarlySecret(mac, psk);
    t.handshakeSecret = TLS13KeySchedule::NextStage(mac, t.early, shared);
    const Bytes h = Hash13(t);
    t.clientHS = TLS13KeySchedule::DeriveSecret(mac, t.handshakeSecret, "c hs traffic", h);
    t.serverHS = TLS13KeySchedule::DeriveSecret(mac, t.handshakeSecret, "s hs traffic", h);
    // An empty secret is how a failed derivation shows, so this test comes before anything is
    // logged or used as a key.
    if (t.handshakeSecret.empty() || t.clientHS.empty() || t.serverHS.empty()) {
        Fail(st, TLSAlerts::internal_error, "cannot derive the handshake secrets");
        return false;
    }
    KeyLog(st, "CLIENT_HANDSHAKE_TRAFFIC_SECRET", t.clientHS);
    KeyLog(st, "SERVER_HANDSHAKE_TRAFFIC_SECRET", t.serverHS);
    return true;
}

// Needs the handshake secret from DeriveHandshakeSecrets. The transcript must include the server's
// Finished but not yet the client's, since both sides hash up to that point.
bool DeriveApplicationSecrets(CommonState& st, State13& t) {
    const auto mac = t.suite.mac;
    // This last stage of the key schedule has no new key material to mix in, hence the empty
    // input.
    t.master = TLS13KeySchedule::NextStage(mac, t.handshakeSecret, {});
    const Bytes h = Hash13(t);
    t.clientAP = TLS13KeySchedule::DeriveSecret(mac, t.master, "c ap traffic", h);
    t.serverAP = TLS13KeySchedule::DeriveSecret(mac, t.master, "s ap traffic", h);
    if (t.master.empty() || t.clientAP.empty() || t.serverAP.empty()) {
        Fail(st, TLSAlerts::internal_error, "cannot derive the application secrets");
        return false;
    }
    KeyLog(st, "CLIENT_TRAFFIC_SECRET_0", t.clientAP);
    KeyLog(st, "SERVER_TRAFFIC_SECRET_0", t.serverAP);
    // The exporter secret is derived for the key log alone; State13 keeps no copy of it.
    const SecretBytes exporter = TLS13KeySchedule::DeriveSecret(mac, t.master, "exp master", h);
    KeyLog(st, "EXPORTER_SECRET", exporter);
    return true;
}

// msg must hold at least its 4 reserved bytes, as the length is its size less 4. A 32-byte
// Finished thus goes out as 36 bytes with the header 14 00 00 20. The buffer is emptied whether or
// not sending works, so the caller cannot send it again.
bool Send13(CommonState& st, State13& t, std::uint8_t type, Bytes& msg) {
    const std::size_t len = msg.size() - 4;
    msg[0] = type;
    TLSBase::Put3Bytes(msg.data() + 1, static_cast<std::uint32_t>(len));
    // The transcript takes the plaintext message with its header, without record framing. Anything
    // computed over the transcript before this message, such as its own verify_data, must be ready
    // by now.
    Add13(t, msg);
    const bool ok = TLSRecord::PutFragment(*st.rlstate, st.logID, TLSRecord::HandshakeType, msg);
    TLSBase::SetDummyData(msg);
    msg.clear();
    if (!ok) Fail(st, 0, "failed to send handshake message type " + std::to_string(type));
    return ok;
}

bool SendCompatCCS(CommonState& st, State13& t) {
    if (t.ccsSent) return true;
    // Set before the attempt, so later calls return true without sending a second one. The message
    // stays out of the transcript because it is not a handshake message.
    t.ccsSent = true;
    const std::uint8_t one = 1;
    if (!TLSRecord::PutFragment(*st.rlstate, st.logID, TLSRecord::ChangeCipherSpecType,
                                std::span<const std::uint8_t>(&one, 1))) {
        Fail(st, 0, "failed to send ChangeCipherSpec");
        return false;
    }
    return true;
}

bool Install(CommonState& st, State13& t, bool output, std::span<const std::uint8_t> secret) {
    if (TLSRecord::SetCipher13(*st.rlstate, output, t.suite.cipher, t.suite.mac, secret)) {
        // Counts successful changes of the receiving keys only; a new sending key leaves it alone.
        if (!output) ++st.inputKeyChanges;
        return true;
    }
    Fail(st, TLSAlerts::internal_error, "cannot install the TLS 1.3 traffic keys");
    return false;
}

// Keyed with the handshake traffic secret of the side that sends the Finished, not an application
// one. Call it before that Finished is added to the transcript.
Bytes FinishedFor(const State13& t, bool server) {
    return TLS13KeySchedule::FinishedData(t.suite.mac, server ? t.serverHS : t.clientHS, Hash13(t));
}

bool CheckFinished(CommonState& st, State13& t, std::span<const std::uint8_t> whole,
                   std::span<const std::uint8_t> body) {
    // The expected value is the peer's, hence the negated role, and it is computed while the
    // transcript still lacks the received message.
    const Bytes expected = FinishedFor(t, !st.isServer);
    if (body.size() != expected.size()) {
        Fail(st, TLSAlerts::decode_error, "Finished has the wrong length");
        return false;
    }
    // The comparison takes constant time so that timing does not show how many leading bytes
    // matched. The length tested above is no secret.
    if (!TLSConstTime::EqualBytes(body, expected)) {
        Fail(st, TLSAlerts::decrypt_error, "Finished message does not verify");
        return false;
    }
    Add13(t, whole);
    return true;
}

bool NewKeyShare(ECgroup g, SecretBytes& priv, Bytes& pub) {
    return Group13(g) && TLSECgroups::PubPrivPair(g, priv, pub);
}

bool ShareSecret(ECgroup g, std::span<const std::uint8_t> priv, std::span<const std::uint8_t> peer,
                 SecretBytes& shared) {
    // RFC 8446 §4.2.8.2: exactly the group's encoding; the module checks the point itself.
    if (!Group13(g) || peer.size() != TLSECgroups::PointBytes(g)) return false;
    return TLSECgroups::SharedSecret(g, priv, peer, shared);
}

// server names the side that signs, not the side running this code. The differing labels keep a
// signature made in one role from passing in the other.
Bytes CertificateVerifyContent(bool server, std::span<const std::uint8_t> transcriptHash) {
    const std::string_view label = server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
    // Sized once: growing it from the 64 spaces trips a false bounds warning in gcc 12.
    Bytes c(64 + label.size() + 1 + transcriptHash.size(), 0x20);
    std::copy(label.begin(), label.end(), c.begin() + 64);
    c[64 + label.size()] = 0;
    std::copy(transcriptHash.begin(), transcriptHash.end(), c.begin() + 65 + static_cast<std::ptrdiff_t>(label.size()));
    return c;
}

namespace {

// Splits the code as TLS 1.2 does: 0x0403 is hash 4 and signature 3. For PSS codes such as 0x0804
// the high byte names no digest, so signing and checking ask DigestHash for it.
TLSSignatures::SigType SigTypeOf(std::uint16_t scheme) {
    TLSSignatures::SigType s;
    s.hash = static_cast<HashAlgs::HashAlgorithm>(scheme >> 8);
    s.sigalg = static_cast<TLSSignatures::SignatureAlgorithm>(scheme & 0xFF);
    return s;
}

}  // namespace

bool Scheme13(std::uint16_t scheme) {
    const TLSSignatures::SigType s = SigTypeOf(scheme);
    // RFC 8446 §4.4.3: RSA signs with PSS only; ECDSA schemes bind their curve.
    return TLSSignatures::SupportedSigType(s) && s.sigalg != TLSSignatures::SignatureAlgorithm::rsa &&
           s.sigalg != TLSSignatures::SignatureAlgorithm::dsa;
}

bool SchemeFitsKey13(std::uint16_t scheme, TLSSignatures::KeyKind kind, ECCurves::CurveId curve) {
    if (!Scheme13(scheme)) return false;
    const TLSSignatures::SigType s = SigTypeOf(scheme);
    // PSS depends on the key kind alone, so the curve passed for an RSA key does not matter.
    if (TLSSignatures::IsPSS(s)) return kind == TLSSignatures::KeyKind::rsa;
    if (kind != TLSSignatures::KeyKind::ec) return false;
    // Each ECDSA code is tied to one curve: 0x0403 with a P-384 key is refused, though TLS 1.2
    // would allow that pair. Other ECDSA codes fit no key.
    switch (scheme) {
        case 0x0403: return curve == ECCurves::CurveId::P256;
        case 0x0503: return curve == ECCurves::CurveId::P384;
        case 0x0603: return curve == ECCurves::CurveId::P521;
        default: return false;
    }
}

// The content is hashed here, so callers pass the full CertificateVerifyContent and not a digest.
// VerifyScheme mirrors these steps and must stay in line with them.
Bytes SignScheme(std::uint16_t scheme, std::span<const std::uint8_t> content, const TLSSignatures::PrivateKey& key) {
    if (!SchemeFitsKey13(scheme, key.kind, key.ec.curve)) return {};
    const TLSSignatures::SigType s = SigTypeOf(scheme);
    std::uint8_t digest[HashAlgs::MaxHashLength];
    const std::size_t n = HashAlgs::HashData(TLSSignatures::DigestHash(s), content, digest);
    return TLSSignatures::Sign(s, std::span<const std::uint8_t>(digest, n), key);
}

bool VerifyScheme(std::uint16_t scheme, std::span<const std::uint8_t> content, const TLSSignatures::PublicKey& key,
                  std::span<const std::uint8_t> signature, TransLog::LogRef logID) {
    if (!SchemeFitsKey13(scheme, key.kind, key.ec.curve)) return false;
    const TLSSignatures::SigType s = SigTypeOf(scheme);
    std::uint8_t digest[HashAlgs::MaxHashLength];
    const std::size_t n = HashAlgs::HashData(TLSSignatures::DigestHash(s), content, digest);
    return TLSSignatures::SignatureValid(s, std::span<const std::uint8_t>(digest, n), key, signature, logID);
}

// block starts with its own 2-byte length and must end exactly where that says: 00 04 00 2D 00 00
// gives one entry of type 45 with empty data. The entries point into block, which must outlive
// them. After a failure out may hold the entries read so far.
bool SplitExtensions(std::span<const std::uint8_t> block, std::vector<Extension13>& out) {
    TLSWire::Reader all(block), x;
    if (!all.Prefixed16(x) || !all.Empty()) return false;
    while (!x.Empty()) {
        std::uint16_t type = 0;
        TLSWire::Reader d;
        if (!x.U16(type) || !x.Prefixed16(d)) return false;
        if (FindExtension(out, type) != nullptr) return false;
        out.push_back({type, d.Rest()});
    }
    return true;
}

// Null means absent, while an extension with empty data still gives a pointer. The pointer is into
// list and does not survive its growth.
const Extension13* FindExtension(const std::vector<Extension13>& list, std::uint16_t type) {
    for (const Extension13& e : list)
        if (e.type == type) return &e;
    return nullptr;
}

// For example 00 000008 000003 AABBCC 0000 becomes 000006 000003 AABBCC. body12 is written only on
// success, and why is set on each failure. An empty list is converted too, so the caller has to
// decide whether no certificate is acceptable.
bool CertificateBody12(std::span<const std::uint8_t> body13, Bytes& body12, std::string& why) {
    TLSWire::Reader r(body13), context, list;
    if (!r.Prefixed8(context) || !r.Prefixed24(list) || !r.Empty()) {
        why = "Certificate malformed";
        return false;
    }
    if (!context.Empty()) {
        why = "Certificate carries a request context the server may not send";
        return false;
    }
    TLSWire::Writer w;
    const std::size_t all = w.Open(3);
    while (!list.Empty()) {
        TLSWire::Reader cert, exts;
        // The entry's extensions must be well framed even though they are dropped, as the next
        // entry starts right after them.
        if (!list.Prefixed24(cert) || cert.Empty() || !list.Prefixed16(exts)) {
            why = "Certificate entry malformed";
            return false;
        }
        const std::size_t one = w.Open(3);
        w.Put(cert.Rest());
        w.Close(one);
    }
    if (!w.Close(all)) {
        why = "Certificate malformed";
        return false;
    }
    body12 = std::move(w.Data());
    return true;
}

bool CertificateBody13(std::span<const std::uint8_t> body12, Bytes& body13) {
    TLSWire::Reader r(body12), list;
    if (!r.Prefixed24(list) || !r.Empty()) return false;
    TLSWire::Writer w;
    // The request context goes out empty, as a single zero length byte.
    w.U8(0);
    const std::size_t all = w.Open(3);
    while (!list.Empty()) {
        TLSWire::Reader cert;
        if (!list.Prefixed24(cert)) return false;
        const std::size_t one = w.Open(3);
        w.Put(cert.Rest());
        w.Close(one);
        // An empty extensions block for this certificate. It makes each entry 2 bytes longer than
        // in TLS 1.2.
        w.U16(0);
    }
    // Because of those added bytes, a list that fitted its 24-bit length before may no longer fit,
    // so this result is checked. A single certificate came out of a 24-bit field and fits again.
    if (!w.Close(all)) return false;
    body13 = std::move(w.Data());
    return true;
}

}  // namespace TLSHandshake::detail
