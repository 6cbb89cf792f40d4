// The TLS 1.3 server: the choice of suite, group and signature scheme, the
// HelloRetryRequest, the flight up to Finished, and the client's Finished.
#include "TLS13Server.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "OSRandom.h"
#include "TLS13Tickets.h"
#include "TLSAlerts.h"
#include "TLSCertificates.h"
#include "TLSConstTime.h"
#include "TLSHelloExtensions.h"
#include "TLSServerHandshake.h"
#include "Wipe.h"

namespace TLSHandshake::detail {

using TLSECgroups::ECgroup;

namespace {

// Answers a TLS 1.3 ClientHello and carries the server's side of the handshake to its end.
// Server13Hello loads the private key, creates the connection's Server13 and hands the parsed
// hello to TakeHello, which picks suite, signature scheme and group. Either a HelloRetryRequest
// then goes out and Server13Message awaits a second hello, or TakePSK looks for a usable ticket
// and SendFlight sends everything up to Finished. Server13::step tells which message may come
// next. The spans of a parsed hello point into the received message and live no longer than it.
struct ClientHello13 {
    std::span<const std::uint8_t> random, sessionId, suites, compression;
    std::vector<Extension13> extensions;
};

bool ParseClientHello(std::span<const std::uint8_t> b, ClientHello13& ch) {
    TLSWire::Reader r(b), id, suites, comp;
    std::uint16_t version = 0;
    // The version is read only to step over it; the real offer is in supported_versions. An odd
    // number of suite bytes is refused because suites are read in pairs.
    if (!r.U16(version) || !r.Bytes(32, ch.random) || !r.Prefixed8(id) || id.Left() > 32 || !r.Prefixed16(suites) ||
        suites.Left() % 2 != 0 || !r.Prefixed8(comp))
        return false;
    ch.sessionId = id.Rest();
    ch.suites = suites.Rest();
    ch.compression = comp.Rest();
    // A hello may end after the compression methods. It then has no extensions, so OffersVersion
    // finds no list and answers false.
    if (r.Empty()) return true;
    return SplitExtensions(r.Rest(), ch.extensions);
}

bool OffersVersion(const ClientHello13& ch, std::uint16_t version) {
    const Extension13* e = FindExtension(ch.extensions, kExtSupportedVersions);
    if (e == nullptr) return false;
    TLSWire::Reader r(e->data), list;
    // The list must fill the extension exactly; bytes left over after it make the answer false, as
    // if the version were not offered.
    if (!r.Prefixed8(list) || !r.Empty()) return false;
    std::uint16_t v = 0;
    while (list.U16(v))
        if (v == version) return true;
    return false;
}

bool OffersVersion13(const ClientHello13& ch) { return OffersVersion(ch, kVersion13); }

// A list of 2-byte codes behind a 2-byte length that fills the extension.
bool Codes(const Extension13* e, std::vector<std::uint16_t>& out) {
    if (e == nullptr) return false;
    TLSWire::Reader r(e->data), list;
    // An empty list is refused as well. The even length means the loop below reads the whole list
    // with no byte left behind.
    if (!r.Prefixed16(list) || !r.Empty() || list.Empty() || list.Left() % 2 != 0) return false;
    std::uint16_t c = 0;
    while (list.U16(c)) out.push_back(c);
    return true;
}

struct Share {
    ECgroup group;
    std::span<const std::uint8_t> key;
};

// The extension must not be null; TakeHello checks that first. An empty list is accepted: it
// leaves out empty, and TakeHello then asks for a share by a retry.
bool KeyShares(const Extension13* e, std::vector<Share>& out) {
    TLSWire::Reader r(e->data), list;
    if (!r.Prefixed16(list) || !r.Empty()) return false;
    // Codes are recorded before the group is looked at, so a repeated code is refused even when
    // this server does not support its group.
    std::vector<std::uint16_t> seen;
    while (!list.Empty()) {
        std::uint16_t code = 0;
        TLSWire::Reader key;
        if (!list.U16(code) || !list.Prefixed16(key) || key.Empty()) return false;
        // RFC 8446 §4.2.8: one share per group.
        if (std::find(seen.begin(), seen.end(), code) != seen.end()) return false;
        seen.push_back(code);
        const ECgroup g = TLSECgroups::CodeToGroup(code);
        // Shares of other groups are skipped, not refused, since a client may offer more than this
        // server takes.
        if (Group13(g)) out.push_back({g, key.Rest()});
    }
    return true;
}

// The outer loop runs over the server's own list, so its order decides and the client's does not.
// Each suite is two big-endian bytes: 0x13 0x01 compares as 0x1301. A result of 0 means none in
// common.
std::uint16_t ChooseSuite(const ServerState& st, const ClientHello13& ch) {
    for (std::uint16_t s : Suites13(*st.opts))
        for (std::size_t i = 0; i + 1 < ch.suites.size(); i += 2)
            if ((ch.suites[i] << 8 | ch.suites[i + 1]) == s) return s;
    return 0;
}

// A ServerHello or HelloRetryRequest (RFC 8446 §4.1.3): the head with this
// random, then supported_versions and the key_share, whose body is the group
// alone (a retry) or the group and our public value; and the PSK taken.
Bytes ServerHelloMessage(const Server13& s, std::span<const std::uint8_t> random, ECgroup g,
                         std::span<const std::uint8_t> pub) {
    Bytes m = NewMessage();
    // The old version field holds 3, 3, the code of TLS 1.2, as TLS 1.3 requires; the real version
    // goes into supported_versions below.
    m.insert(m.end(), {3, 3});
    m.insert(m.end(), random.begin(), random.end());
    // The client's session ID is echoed. ParseClientHello caps it at 32 bytes, so its length fits
    // the one byte.
    m.push_back(static_cast<std::uint8_t>(s.sessionId.size()));
    m.insert(m.end(), s.sessionId.begin(), s.sessionId.end());
    m.push_back(static_cast<std::uint8_t>(s.t.suite.code >> 8));
    m.push_back(static_cast<std::uint8_t>(s.t.suite.code));
    m.push_back(0);
    TLSWire::Writer w;
    // This length covers all the extensions together, so it is closed only after the last one is
    // written.
    const std::size_t block = w.Open(2);
    w.U16(kExtSupportedVersions);
    const std::size_t v = w.Open(2);
    w.U16(kVersion13);
    w.Close(v);
    w.U16(kExtKeyShare);
    const std::size_t k = w.Open(2);
    w.U16(TLSECgroups::GroupCode(g));
    // An empty pub is how SendHelloRetry asks for the retry form, with the group code alone and no
    // key.
    if (!pub.empty()) {
        const std::size_t key = w.Open(2);
        w.Put(pub);
        w.Close(key);
    }
    w.Close(k);
    // The server names the identity it took by its index in the client's list. A retry never does
    // so, since no PSK has been settled by then.
    if (!pub.empty() && !s.psk.empty()) {
        w.U16(kExtPreSharedKey);
        const std::size_t p = w.Open(2);
        w.U16(s.pskIdentity);
        w.Close(p);
    }
    w.Close(block);
    m.insert(m.end(), w.Data().begin(), w.Data().end());
    return m;
}

bool SendHelloRetry(ServerState& st, Server13& s, ECgroup g) {
    // The fixed random is what tells a client that this ServerHello is a retry; the message type
    // is the same.
    Bytes m = ServerHelloMessage(s, kHelloRetryRandom, g, {});
    Log(st, "HelloRetryRequest for " + std::string(TLSECgroups::GroupName(g)));
    FlightCork cork(st.sock);
    if (!Send13(st, s.t, kServerHello, m)) return false;
    // The compatibility ChangeCipherSpec goes only to a client that sent a session ID.
    return s.sessionId.empty() || SendCompatCCS(st, s.t);
}

bool SendFinished13(ServerState& st, Server13& s) {
    Bytes fin = NewMessage(48);
    // The verify data covers the handshake up to but not including this Finished, so it is
    // computed before the message is sent.
    const Bytes verify = FinishedFor(s.t, true);
    fin.insert(fin.end(), verify.begin(), verify.end());
    if (!Send13(st, s.t, kFinished, fin)) return false;
    // The application secrets cover the server's Finished, so they are derived only after it has
    // gone out. Only the server's own direction switches here; the client's Finished still arrives
    // under the handshake keys.
    if (!DeriveApplicationSecrets(st, s.t) || !Install(st, s.t, true, s.t.serverAP)) return false;
    s.step = Server13::Step::Finished;
    return true;
}

// One NewSessionTicket (RFC 8446 §4.6.1) after the client's Finished; no
// early_data extension: this server takes no early data.
void SendTicket(ServerState& st, const Server13& s) {
    // One ticket is sent per handshake, so a fixed nonce is enough: a new resumption secret
    // already gives a new PSK.
    const std::uint8_t nonce[1] = {0};
    TLS13Tickets::ServerState state;
    state.suite = s.t.suite.code;
    state.psk = TLS13KeySchedule::ResumptionPSK(s.t.suite.mac, s.t.resumption, nonce);
    // Wall-clock seconds, because TLS13Tickets::Open compares this value with the same clock.
    state.issued = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
    state.context = st.context;
    const Bytes ticket = TLS13Tickets::Seal(state);
    // Without a ticket the connection goes on as it is; only a later resumption is lost.
    if (ticket.empty() || state.psk.empty()) return;
    std::uint8_t ageAdd[4];
    platform::RandomBytes(ageAdd);
    TLSWire::Writer w;
    w.U8(kNewSessionTicket);
    const std::size_t body = w.Open(3);
    // The 32-bit lifetime goes out as two 16-bit halves, high half first: 86400 would be sent as 1
    // and 20864.
    w.U16(static_cast<std::uint16_t>(TLS13Tickets::ServerLifetime >> 16));
    w.U16(static_cast<std::uint16_t>(TLS13Tickets::ServerLifetime));
    w.Put(ageAdd);
    const std::size_t n = w.Open(1);
    w.Put(nonce);
    w.Close(n);
    const std::size_t t = w.Open(2);
    w.Put(ticket);
    w.Close(t);
    // An empty extension list.
    w.U16(0);
    if (!w.Close(body)) return;
    if (TLSRecord::PutFragment(*st.rlstate, st.logID, TLSRecord::HandshakeType, w.Data())) Log(st, "NewSessionTicket sent");
}

// RFC 8446 §4.2.11: the first identity whose ticket opens, is of this
// suite's hash and this server's context, provided its binder verifies; a
// binder that does not is fatal. FALSE when the handshake has failed.
bool TakePSK(ServerState& st, Server13& s, const ClientHello13& ch, std::span<const std::uint8_t> whole, bool first) {
    const Extension13* pk = FindExtension(ch.extensions, kExtPreSharedKey);
    if (pk == nullptr) return true;
    // The binders are cut off the end of the message to get the bytes they sign, which works only
    // if this extension comes last.
    if (ch.extensions.back().type != kExtPreSharedKey) {
        Fail(st, TLSAlerts::illegal_parameter, "pre_shared_key is not the last extension");
        return false;
    }
    const Extension13* modes = FindExtension(ch.extensions, kExtPskModes);
    if (modes == nullptr) {
        Fail(st, kMissingExtension, "pre_shared_key without psk_key_exchange_modes");
        return false;
    }
    TLSWire::Reader mr(modes->data), ml;
    if (!mr.Prefixed8(ml) || !mr.Empty() || ml.Empty()) {
        Fail(st, TLSAlerts::decode_error, "psk_key_exchange_modes malformed");
        return false;
    }
    const auto modeList = ml.Rest();
    TLSWire::Reader r(pk->data), ids, binders;
    if (!r.Prefixed16(ids) || ids.Empty() || !r.Prefixed16(binders) || binders.Empty() || !r.Empty()) {
        Fail(st, TLSAlerts::decode_error, "pre_shared_key malformed");
        return false;
    }
    // The binder list with its 2-byte length, taken now because the loop below uses the reader up.
    // One 32-byte binder has a 1-byte length, so the list is 33 bytes and 35 are cut from the
    // message.
    const std::size_t bindersLen = 2 + binders.Left();
    std::vector<std::span<const std::uint8_t>> tickets, values;
    while (!ids.Empty()) {
        TLSWire::Reader id;
        // The ticket age is read only to step over it; nothing here depends on it.
        std::uint16_t a1 = 0, a2 = 0;
        if (!ids.Prefixed16(id) || id.Empty() || !ids.U16(a1) || !ids.U16(a2)) {
            Fail(st, TLSAlerts::decode_error, "pre_shared_key identity malformed");
            return false;
        }
        tickets.push_back(id.Rest());
    }
    while (!binders.Empty()) {
        TLSWire::Reader b;
        // No hash used here is shorter than 32 bytes, so a shorter binder cannot be right.
        if (!binders.Prefixed8(b) || b.Left() < 32) {
            Fail(st, TLSAlerts::decode_error, "pre_shared_key binder malformed");
            return false;
        }
        values.push_back(b.Rest());
    }
    // Identities and binders are paired by index further down, so the counts have to agree before
    // values[i] may be read.
    if (values.size() != tickets.size()) {
        Fail(st, TLSAlerts::illegal_parameter, "pre_shared_key has as many binders as identities");
        return false;
    }
    // Only psk_dhe_ke is taken: a client without it gets a full handshake.
    if (std::find(modeList.begin(), modeList.end(), kPskDheKe) == modeList.end()) return true;
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        std::optional<TLS13Tickets::ServerState> state = TLS13Tickets::Open(tickets[i]);
        // Only the hash has to match, not the whole suite: a ticket from TLS_AES_128_GCM_SHA256
        // may resume under TLS_CHACHA20_POLY1305_SHA256. A ticket that fails these tests is passed
        // over and the next one tried.
        if (!state || TLS13KeySchedule::SuiteOf(state->suite).hash != s.t.suite.hash || state->context != st.context)
            continue;
        const auto mac = s.t.suite.mac;
        const std::span<const std::uint8_t> partial = whole.first(whole.size() - bindersLen);
        std::uint8_t h[HashAlgs::MaxHashLength];
        std::size_t n;
        // For a first hello the transcript has not begun, so the cut message is hashed alone.
        // After a retry it follows what the transcript already holds, and a copy is used so that
        // the running hash does not take in the cut message.
        if (first) {
            n = HashAlgs::HashData(s.t.suite.hash, partial, h);
        } else {
            HashAlgs::HashCtx copy = HashAlgs::HashClone(s.t.transcript);
            HashAlgs::HashUpdate(copy, partial);
            n = HashAlgs::HashFinal(copy, h);
        }
        // The binder is checked like a Finished message: the PSK gives the early secret, that
        // gives the binder key, and FinishedData turns the key and the hash of the cut message
        // into the expected value.
        const SecretBytes early = TLS13KeySchedule::EarlySecret(mac, state->psk);
        const SecretBytes binderKey =
            TLS13KeySchedule::DeriveSecret(mac, early, "res binder", TLS13KeySchedule::EmptyHash(mac));
        const Bytes expected = TLS13KeySchedule::FinishedData(mac, binderKey, std::span<const std::uint8_t>(h, n));
        if (values[i].size() != expected.size() || !TLSConstTime::EqualBytes(values[i], expected)) {
            Fail(st, TLSAlerts::decrypt_error, "PSK binder does not verify");
            return false;
        }
        // From here a non-empty psk marks the resumption: ServerHelloMessage adds the chosen
        // identity, and SendFlight leaves out the certificate.
        s.psk = std::move(state->psk);
        // The cast loses nothing: an identity takes at least 2 + 1 + 4 = 7 bytes of a list of at
        // most 65535, so the index stays below 9362.
        s.pskIdentity = static_cast<std::uint16_t>(i);
        st.resumed = true;
        Log(st, "resuming by ticket");
        return true;
    }
    Log(st, "no ticket offered is usable: full handshake");
    return true;
}

bool SendFlight(ServerState& st, Server13& s, const Share& share) {
    SecretBytes priv, shared;
    Bytes pub;
    if (!NewKeyShare(share.group, priv, pub)) {
        Fail(st, TLSAlerts::internal_error, "cannot make a key share");
        return false;
    }
    // A failure here is put down to the client's public value, hence illegal_parameter and not
    // internal_error as above.
    if (!ShareSecret(share.group, priv, share.key, shared)) {
        platform::SecureWipe(std::span<std::uint8_t>(priv));
        Fail(st, TLSAlerts::illegal_parameter, "the client's key share is unusable");
        return false;
    }
    platform::SecureWipe(std::span<std::uint8_t>(priv));
    s.t.group = share.group;
    st.out->group = share.group;

    TLSBase::GenerateRandom32(st.server_random);
    Bytes m = ServerHelloMessage(s, st.server_random, share.group, pub);

    FlightCork cork(st.sock);
    // The order matters. ServerHello goes out before any key is installed, and the handshake
    // secrets are derived after it because they cover both hellos. Then both directions switch to
    // handshake keys. The chain stops at the first step that fails.
    bool ok = Send13(st, s.t, kServerHello, m) && (s.sessionId.empty() || SendCompatCCS(st, s.t)) &&
              DeriveHandshakeSecrets(st, s.t, s.psk, shared) && Install(st, s.t, true, s.t.serverHS) &&
              Install(st, s.t, false, s.t.clientHS);
    // The shared secret is wiped before the result is tested, so it is cleared on failure too.
    platform::SecureWipe(std::span<std::uint8_t>(shared));
    if (!ok) return false;

    // EncryptedExtensions: the server_name acknowledgement (RFC 6066 §3) only.
    Bytes ee = NewMessage();
    // The list length 4 covers one extension: 2 bytes of type and 2 bytes of length, which is 0 as
    // the acknowledgement has no body.
    if (st.domain)
        ee.insert(ee.end(), {0, 4, static_cast<std::uint8_t>(kExtServerName >> 8), static_cast<std::uint8_t>(kExtServerName), 0, 0});
    else
        ee.insert(ee.end(), {0, 0});
    if (!Send13(st, s.t, kEncryptedExtensions, ee)) return false;
    // In a resumed handshake the PSK stands for the server's identity, so no Certificate or
    // CertificateVerify is sent.
    if (!s.psk.empty()) return SendFinished13(st, s);

    Bytes body13;
    // The stored message starts with a 4-byte handshake header, which is skipped to leave its
    // body.
    if (!CertificateBody13(std::span<const std::uint8_t>(st.certMessage).subspan(4), body13)) {
        Fail(st, TLSAlerts::internal_error, "the certificate chain does not fit a TLS 1.3 Certificate");
        return false;
    }
    Bytes cert = NewMessage(body13.size());
    cert.insert(cert.end(), body13.begin(), body13.end());
    if (!Send13(st, s.t, kCertificate, cert)) return false;

    // The signature covers the transcript through the Certificate, so the hash is taken after that
    // message is sent and before CertificateVerify is.
    const Bytes content = CertificateVerifyContent(true, Hash13(s.t));
    const Bytes signature = SignScheme(s.scheme, content, *st.privkey);
    if (signature.empty()) {
        Fail(st, TLSAlerts::internal_error, "cannot sign the CertificateVerify");
        return false;
    }
    Bytes cv = NewMessage(signature.size() + 4);
    cv.push_back(static_cast<std::uint8_t>(s.scheme >> 8));
    cv.push_back(static_cast<std::uint8_t>(s.scheme));
    cv.push_back(static_cast<std::uint8_t>(signature.size() >> 8));
    cv.push_back(static_cast<std::uint8_t>(signature.size()));
    cv.insert(cv.end(), signature.begin(), signature.end());
    if (!Send13(st, s.t, kCertificateVerify, cv)) return false;
    st.out->signatureScheme = s.scheme;
    return SendFinished13(st, s);
}

// Both hellos: the shares against the chosen group. first is the
// ClientHello's first appearance (a retry may follow), whole the message.
void TakeHello(ServerState& st, const ClientHello13& ch, std::span<const std::uint8_t> whole, bool first) {
    Server13& s = *st.s13;
    // TLS 1.3 allows exactly one method here, the null one.
    if (ch.compression.size() != 1 || ch.compression[0] != 0) {
        Fail(st, TLSAlerts::illegal_parameter, "TLS 1.3 ClientHello with compression methods");
        return;
    }
    const std::uint16_t suite = ChooseSuite(st, ch);
    if (suite == 0) {
        Fail(st, TLSAlerts::handshake_failure, "Client hello failure: no TLS 1.3 suite in common");
        return;
    }
    // The suite is chosen again from the second hello. It has to come out the same, because the
    // retry already named it and its hash already runs over the transcript.
    if (!first && suite != s.t.suite.code) {
        Fail(st, TLSAlerts::illegal_parameter, "second ClientHello changes the suite");
        return;
    }
    std::vector<std::uint16_t> groups, schemes;
    const Extension13* ks = FindExtension(ch.extensions, kExtKeyShare);
    // The test for a null key_share also protects KeyShares below, which reads the extension
    // without looking.
    if (!Codes(FindExtension(ch.extensions, kExtGroups), groups) || ks == nullptr) {
        Fail(st, kMissingExtension, "TLS 1.3 ClientHello without supported_groups and key_share");
        return;
    }
    if (!Codes(FindExtension(ch.extensions, kExtSignatures), schemes)) {
        Fail(st, kMissingExtension, "TLS 1.3 ClientHello without signature_algorithms");
        return;
    }
    std::vector<Share> shares;
    if (!KeyShares(ks, shares)) {
        Fail(st, TLSAlerts::decode_error, "key_share malformed");
        return;
    }
    if (FindExtension(ch.extensions, kExtCookie) != nullptr) {
        // This server keeps its state and never sends a cookie.
        Fail(st, TLSAlerts::illegal_parameter, "ClientHello echoes a cookie that was never sent");
        return;
    }
    // The key decides the kind (RSA-PSS, or ECDSA on the key's own curve);
    // among those the client's order decides.
    s.scheme = 0;
    for (std::uint16_t c : schemes)
        if (SchemeFitsKey13(c, st.privkey->kind, st.privkey->ec.curve)) {
            s.scheme = c;
            break;
        }
    if (s.scheme == 0) {
        Fail(st, TLSAlerts::handshake_failure,
             "Client hello failure: no signature scheme offered that this server's " +
                 std::string(TLSSignatures::KeyKindName(st.privkey->kind)) + " key can make");
        return;
    }
    auto offersGroup = [&](ECgroup g) {
        return std::find(groups.begin(), groups.end(), TLSECgroups::GroupCode(g)) != groups.end();
    };
    const Share* use = nullptr;
    // The server's order of groups decides. A share counts only if its group is also in
    // supported_groups, and KeyShares has already ruled out two shares of one group.
    for (ECgroup g : kGroups13) {
        for (const Share& sh : shares)
            if (sh.group == g && offersGroup(g)) use = &sh;
        if (use != nullptr) break;
    }
    if (!first) {
        // RFC 8446 §4.1.2: the second hello carries the one share asked for.
        if (use == nullptr || use->group != s.t.group || shares.size() != 1) {
            Fail(st, TLSAlerts::illegal_parameter, "second ClientHello lacks the key share asked for");
            return;
        }
        // The binder's hash needs the transcript without this hello, so TakePSK runs before Add13
        // puts the whole message in.
        if (!TakePSK(st, s, ch, whole, false)) return;
        Add13(s.t, whole);
        SendFlight(st, s, *use);
        return;
    }
    // Set before the calls below: TakePSK takes its hash and MAC from here.
    s.t.suite = TLS13KeySchedule::SuiteOf(suite);
    st.out->version = kVersion13;
    st.out->suite13 = suite;
    // Copied because the span points into the received message, while the ID is needed again to
    // compare with a second hello.
    s.sessionId.assign(ch.sessionId.begin(), ch.sessionId.end());
    // The client supports TLS 1.3 but sent no share this server can use. The first group in the
    // server's order that the client lists is asked for instead.
    if (use == nullptr) {
        ECgroup want = ECgroup::nogroup;
        for (ECgroup g : kGroups13)
            if (want == ECgroup::nogroup && offersGroup(g)) want = g;
        if (want == ECgroup::nogroup) {
            Fail(st, TLSAlerts::handshake_failure, "Client hello failure: no key share group in common");
            return;
        }
        s.t.helloRetry = true;
        s.t.group = want;
        // After a retry the transcript starts with a hash of the first hello in place of the hello
        // itself. This has to happen before the retry message is sent and joins it.
        ReplaceWithMessageHash(s.t, whole);
        if (SendHelloRetry(st, s, want)) s.step = Server13::Step::SecondHello;
        return;
    }
    // As after a retry, the PSK comes first; here the transcript has not begun, so TakePSK hashes
    // the cut hello on its own.
    if (!TakePSK(st, s, ch, whole, true)) return;
    BeginTranscript(s.t, whole);
    SendFlight(st, s, *use);
}

void ReceiveSecondHello(ServerState& st, std::span<const std::uint8_t> whole) {
    ClientHello13 ch;
    if (!ParseClientHello(whole.subspan(4), ch)) {
        Fail(st, TLSAlerts::decode_error, "second ClientHello malformed");
        return;
    }
    const Server13& s = *st.s13;
    // The comparison takes both ends of both ranges, so session IDs of different length count as
    // different too.
    if (!OffersVersion13(ch) ||
        !std::equal(ch.sessionId.begin(), ch.sessionId.end(), s.sessionId.begin(), s.sessionId.end())) {
        Fail(st, TLSAlerts::illegal_parameter, "second ClientHello differs from the first");
        return;
    }
    TakeHello(st, ch, whole, false);
}

}  // namespace

bool ClientOffersVersion(std::span<const std::uint8_t> body, std::uint16_t version, bool& listed) {
    ClientHello13 ch;
    // Set before parsing, so a malformed hello gives false in both the result and listed.
    listed = false;
    if (!ParseClientHello(body, ch)) return false;
    listed = FindExtension(ch.extensions, kExtSupportedVersions) != nullptr;
    return OffersVersion(ch, version);
}

void Server13Hello(ServerState& st, std::span<const std::uint8_t> whole) {
    ClientHello13 ch;
    if (!ParseClientHello(whole.subspan(4), ch)) {
        Fail(st, TLSAlerts::decode_error, "ClientHello malformed");
        return;
    }
    // Certificate and key are checked before any Server13 exists. TakeHello reads the key's kind,
    // and SendFlight skips 4 bytes of the certificate message, so neither may be missing.
    if (st.certMessage.empty()) {
        Fail(st, TLSAlerts::internal_error, "No certificate chain for the domain: handshake abandoned");
        return;
    }
    st.privkey = TLSCertificates::GetPrivateKey(st.domain, st.logID);
    if (!st.privkey) {
        Fail(st, TLSAlerts::internal_error, "No private key for the domain: handshake abandoned");
        return;
    }
    // Has to exist before TakeHello, which reads it at once.
    st.s13 = std::make_unique<Server13>();
    st.tls13 = true;
    st.phase = Phase::Finished;
    TakeHello(st, ch, whole, true);
}

void Server13Message(ServerState& st, std::span<const std::uint8_t> whole) {
    Server13& s = *st.s13;
    const std::uint8_t type = whole[0];
    // Just two messages can be due: a second ClientHello after a retry, or the client's Finished
    // after the flight. Once the step is Done, neither is.
    const bool due = (s.step == Server13::Step::SecondHello && type == kClientHello) ||
                     (s.step == Server13::Step::Finished && type == kFinished);
    if (!Admit(st, type, due)) return;
    if (type == kClientHello) {
        ReceiveSecondHello(st, whole);
        return;
    }
    // The client's Finished is checked first and the receiving direction moves to the application
    // keys only then, so nothing is read under them before the client has proved the handshake.
    if (!CheckFinished(st, s.t, whole, whole.subspan(4)) || !Install(st, s.t, false, s.t.clientAP)) return;
    // The resumption secret covers the transcript through the client's Finished, so it cannot be
    // derived earlier. SendTicket below needs it.
    s.t.resumption = TLS13KeySchedule::DeriveSecret(s.t.suite.mac, s.t.master, "res master", Hash13(s.t));
    s.step = Server13::Step::Done;
    st.phase = Phase::Done;
    SendTicket(st, s);
}

}  // namespace TLSHandshake::detail
