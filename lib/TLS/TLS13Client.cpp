// The TLS 1.3 client: one function per message, each accepted only at its step.
#include "TLS13Client.h"

#include <algorithm>

#include "TLSAlerts.h"
#include "TLSCertificates.h"
#include "TLSClientHandshake.h"
#include "TLSHelloExtensions.h"
#include "Wipe.h"

namespace TLSHandshake::detail {

using TLSECgroups::ECgroup;

// A null st.c13 means TLS 1.3 is off the table: Client13Message releases it when the server
// settles for TLS 1.2, and from then on both predicates here are false.
bool Offers13(const ClientState& st) { return st.c13 != nullptr; }
bool OffersCookie(const ClientState& st) { return st.c13 && !st.c13->cookie.empty(); }

bool WriteSupportedVersions(const ClientState& st, TLSWire::Writer& w) {
    const std::size_t list = w.Open(1);
    w.U16(kVersion13);
    if (Allows12(*st.opts)) w.U16(kVersion12);
    return w.Close(list);
}

// Sends a single share, the one PrepareHello13 made, so that must have run first. The key is
// closed before the list because the list's length covers it: a 32-byte public key gives an inner
// length of 32 and a list length of 2 + 2 + 32 = 36.
bool WriteKeyShare(const ClientState& st, TLSWire::Writer& w) {
    const std::size_t list = w.Open(2);
    w.U16(TLSECgroups::GroupCode(st.c13->shareGroup));
    const std::size_t key = w.Open(2);
    w.Put(st.c13->sharePublic);
    return w.Close(key) && w.Close(list);
}

// Only the PSK mode with a Diffie-Hellman exchange is offered, which is why ReceiveServerHello13
// insists on a key share even when the server resumes by ticket.
bool WritePskModes(const ClientState&, TLSWire::Writer& w) {
    const std::size_t list = w.Open(1);
    w.U8(kPskDheKe);
    return w.Close(list);
}

// Returns the cookie that ReceiveHelloRetry stored, byte for byte. OffersCookie is false while
// there is none, so an empty cookie need not be written.
bool WriteCookie(const ClientState& st, TLSWire::Writer& w) {
    const std::size_t c = w.Open(2);
    w.Put(st.c13->cookie);
    return w.Close(c);
}

// Makes a fresh key pair for c.shareGroup, which the caller must have set to the group wanted. The
// old private key is overwritten first, since clear() alone need not erase the bytes. FALSE after
// Fail has been called.
bool PrepareHello13(ClientState& st) {
    Client13& c = *st.c13;
    platform::SecureWipe(std::span<std::uint8_t>(c.sharePrivate));
    c.sharePrivate.clear();
    c.sharePublic.clear();
    if (!NewKeyShare(c.shareGroup, c.sharePrivate, c.sharePublic)) {
        Fail(st, TLSAlerts::internal_error, "cannot make a key share");
        return false;
    }
    return true;
}

void TakeTicketFor(ClientState& st) {
    Client13& c = *st.c13;
    c.ticket = TLS13Tickets::TakeTicket(st.context);
    // A ticket is of use only if its suite is still among those offered. Without a ticket
    // AppendPreSharedKey adds nothing and the handshake runs in full.
    if (c.ticket && std::find(c.suites.begin(), c.suites.end(), c.ticket->suite) == c.suites.end()) c.ticket.reset();
    if (c.ticket) Log(st, "offering a TLS 1.3 ticket");
}

// Appends pre_shared_key to the finished hello m, where extAt is the offset of the two-byte length
// of the extensions block. It must be the last extension, because its binder authenticates
// everything before it. Having no ticket to offer is a success, and m is then left as it was.
bool AppendPreSharedKey(ClientState& st, Bytes& m, std::size_t extAt, bool retry) {
    Client13& c = *st.c13;
    // Cleared on each call, so that a second hello that leaves the ticket out also makes
    // ReceiveServerHello13 refuse a PSK selected by the server.
    c.pskOffered = false;
    if (!c.ticket) return true;
    const TLS13KeySchedule::Suite13 ts = TLS13KeySchedule::SuiteOf(c.ticket->suite);
    // RFC 8446 §4.1.4: after a retry only a PSK of the retry's hash is offered.
    if (retry && ts.hash != c.t.suite.hash) return true;
    // The binder is as long as the hash of the ticket's suite: 32 bytes for SHA-256, 48 for
    // SHA-384.
    const std::size_t H = TLS13KeySchedule::HashLength(ts.mac);
    TLSWire::Writer w;
    w.U16(kExtPreSharedKey);
    const std::size_t ext = w.Open(2);
    const std::size_t ids = w.Open(2);
    const std::size_t id = w.Open(2);
    w.Put(c.ticket->ticket);
    w.Close(id);
    const std::uint32_t age = TLS13Tickets::ObfuscatedAge(*c.ticket);
    w.U16(static_cast<std::uint16_t>(age >> 16));
    w.U16(static_cast<std::uint16_t>(age));
    w.Close(ids);
    const std::size_t binders = w.Open(2);
    const std::size_t binder = w.Open(1);
    // Zeros hold the binder's place so that every length is final before the hello is hashed. With
    // SHA-256 the tail left out of the hash below is 2 (list length) + 1 (binder length) + 32 = 35
    // bytes.
    w.Put(Bytes(H, 0));
    w.Close(binder);
    w.Close(binders);
    if (!w.Close(ext)) {
        Fail(st, TLSAlerts::internal_error, "pre_shared_key does not fit its length");
        return false;
    }
    m.insert(m.end(), w.Data().begin(), w.Data().end());
    // Both lengths must be corrected before hashing, as the binder covers them. Neither counts
    // itself: for a hello of 300 bytes with extAt at 150, the extensions length is 300 - 150 - 2 =
    // 148 and the message length 300 - 4 = 296.
    TLSBase::Put2Bytes(m.data() + extAt, static_cast<std::uint32_t>(m.size() - extAt - 2));
    m[0] = kClientHello;
    TLSBase::Put3Bytes(m.data() + 1, static_cast<std::uint32_t>(m.size() - 4));
    // The binder covers the hello up to the binders list (RFC 8446 §4.2.11.2).
    const std::span<const std::uint8_t> partial(m.data(), m.size() - (2 + 1 + H));
    std::uint8_t h[HashAlgs::MaxHashLength];
    std::size_t n;
    // After a retry the binder also covers the first hello's hash and the HelloRetryRequest, which
    // the transcript already holds. A clone is used so that the truncated hello never enters the
    // running transcript. In a first hello the truncated message is all there is to hash.
    if (retry) {
        HashAlgs::HashCtx copy = HashAlgs::HashClone(c.t.transcript);
        HashAlgs::HashUpdate(copy, partial);
        n = HashAlgs::HashFinal(copy, h);
    } else {
        n = HashAlgs::HashData(ts.hash, partial, h);
    }
    // The chain is PSK, early secret, binder key, then a Finished-style MAC over the hash. It
    // proves that the client holds the PSK and ties the ticket to this very hello.
    const SecretBytes early = TLS13KeySchedule::EarlySecret(ts.mac, c.ticket->psk);
    const SecretBytes binderKey =
        TLS13KeySchedule::DeriveSecret(ts.mac, early, "res binder", TLS13KeySchedule::EmptyHash(ts.mac));
    const Bytes value = TLS13KeySchedule::FinishedData(ts.mac, binderKey, std::span<const std::uint8_t>(h, n));
    // A value of any other length would not fill the placeholder exactly, so the hello is given up
    // instead of being sent with a wrong binder.
    if (value.size() != H) {
        Fail(st, TLSAlerts::internal_error, "cannot compute the PSK binder");
        return false;
    }
    // The binder occupies the last H bytes of m, so nothing may be appended to the hello after
    // this.
    std::copy(value.begin(), value.end(), m.end() - static_cast<std::ptrdiff_t>(H));
    c.pskOffered = true;
    return true;
}

// Gathers what is needed to turn a later NewSessionTicket into a ticket that can be offered again.
// The resumption secret is set only near the end of ReceiveFinished13, so call this once the
// handshake is done.
std::shared_ptr<TLS13Tickets::Resumption> ResumptionOf(const ClientState& st) {
    auto r = std::make_shared<TLS13Tickets::Resumption>();
    r->context = st.context;
    r->suite = st.c13->t.suite.code;
    r->resumptionMaster = st.c13->t.resumption;
    return r;
}

namespace {

// random and sessionId are views into the message that was parsed and are valid only as long as
// its buffer.
struct ServerHello13 {
    std::span<const std::uint8_t> random, sessionId;
    std::uint16_t suite = 0;
    std::uint8_t compression = 0;
    std::vector<Extension13> extensions;
};

// Serves a TLS 1.2 ServerHello, a TLS 1.3 one and a HelloRetryRequest alike. The version field is
// read but not judged here, because TLS 1.3 states its choice in supported_versions.
bool ParseServerHello(std::span<const std::uint8_t> b, ServerHello13& sh) {
    TLSWire::Reader r(b), id;
    std::uint16_t version = 0;
    if (!r.U16(version) || !r.Bytes(32, sh.random) || !r.Prefixed8(id) || id.Left() > 32 || !r.U16(sh.suite) ||
        !r.U8(sh.compression))
        return false;
    sh.sessionId = id.Rest();
    // A hello that ends after the compression method is well formed. It has no supported_versions,
    // so Client13Message treats it as an answer in an older version.
    if (r.Empty()) return true;
    return SplitExtensions(r.Rest(), sh.extensions);
}

// supported_versions of a ServerHello: exactly one version.
bool SelectedVersion(const ServerHello13& sh, std::uint16_t& v) {
    const Extension13* e = FindExtension(sh.extensions, kExtSupportedVersions);
    if (e == nullptr) return false;
    TLSWire::Reader r(e->data);
    return r.U16(v) && r.Empty();
}

bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // The sizes are compared first because std::equal reads as many bytes from b as a holds. Two
    // empty spans are equal, which suits an empty session ID.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The extensions a ServerHello or HelloRetryRequest may carry (RFC 8446 §4.2).
bool OnlyAllowed(const ServerHello13& sh, bool retry) {
    for (const Extension13& e : sh.extensions) {
        // cookie belongs to the retry alone and pre_shared_key to the real ServerHello alone; the
        // other two may stand in both.
        const bool ok = e.type == kExtSupportedVersions || e.type == kExtKeyShare ||
                        (retry ? e.type == kExtCookie : e.type == kExtPreSharedKey);
        if (!ok) return false;
    }
    return true;
}

// Checks the request, rebuilds the transcript for the suite it names and sends a second
// ClientHello. No handshake secrets exist afterwards, so Client13Message stays inactive and takes
// the next ServerHello by the same route.
void ReceiveHelloRetry(ClientState& st, const ServerHello13& sh, std::span<const std::uint8_t> whole) {
    Client13& c = *st.c13;
    if (c.t.helloRetry) {
        Fail(st, TLSAlerts::unexpected_message, "a second HelloRetryRequest");
        return;
    }
    // Besides refusing a second retry, this makes ReceiveServerHello13 keep the suite and
    // transcript set up here instead of choosing them anew.
    c.t.helloRetry = true;
    if (!OnlyAllowed(sh, true)) {
        Fail(st, kUnsupportedExtension, "HelloRetryRequest carries an extension it may not");
        return;
    }
    const Extension13* ks = FindExtension(sh.extensions, kExtKeyShare);
    const Extension13* cookie = FindExtension(sh.extensions, kExtCookie);
    // Stays at the present group when the server sends only a cookie.
    ECgroup wanted = c.shareGroup;
    if (ks != nullptr) {
        TLSWire::Reader r(ks->data);
        std::uint16_t code = 0;
        if (!r.U16(code) || !r.Empty()) {
            Fail(st, TLSAlerts::decode_error, "HelloRetryRequest key_share malformed");
            return;
        }
        wanted = TLSECgroups::CodeToGroup(code);
        // RFC 8446 §4.2.8: a group offered in supported_groups, but not the
        // one whose share was sent already.
        if (!Group13(wanted) || wanted == c.shareGroup) {
            Fail(st, TLSAlerts::illegal_parameter, "HelloRetryRequest asks for group " + std::to_string(code));
            return;
        }
    }
    if (cookie != nullptr) {
        TLSWire::Reader r(cookie->data), value;
        if (!r.Prefixed16(value) || !r.Empty() || value.Empty()) {
            Fail(st, TLSAlerts::decode_error, "HelloRetryRequest cookie malformed");
            return;
        }
        // The cookie is copied because value only views the received message, while the second
        // hello is built from c.cookie.
        c.cookie.assign(value.Rest().begin(), value.Rest().end());
    }
    // RFC 8446 §4.1.4: a retry that would change nothing is refused.
    if (ks == nullptr && cookie == nullptr) {
        Fail(st, TLSAlerts::illegal_parameter, "HelloRetryRequest that changes nothing");
        return;
    }
    c.t.suite = TLS13KeySchedule::SuiteOf(sh.suite);
    // The first ClientHello is all the common transcript holds so far.
    const bool wide = c.t.suite.hash == HashAlgs::HashAlgorithm::sha2_384;
    std::uint8_t h[HashAlgs::MaxHashLength];
    // The first hello was hashed under both SHA-256 and SHA-384, as the suite was not yet known.
    // Finishing a clone leaves the common transcript usable.
    HashAlgs::HashCtx copy = HashAlgs::HashClone(wide ? st.transcript384 : st.transcript);
    const std::size_t n = HashAlgs::HashFinal(copy, h);
    c.t.transcript = HashAlgs::HashInit(c.t.suite.hash);
    // RFC 8446 §4.4.1 replaces the first hello in the transcript by a synthetic message_hash
    // message holding its hash. With SHA-256 n is 32, so the header is the type followed by 0, 0,
    // 32. The header, the hash and the HelloRetryRequest must be added in this order, or the keys
    // will not match the server's.
    const std::uint8_t head[4] = {kMessageHash, 0, 0, static_cast<std::uint8_t>(n)};
    Add13(c.t, head);
    Add13(c.t, std::span<const std::uint8_t>(h, n));
    Add13(c.t, whole);
    c.shareGroup = wanted;
    Log(st, "HelloRetryRequest: the server asks for " + std::string(TLSECgroups::GroupName(wanted)));
    FlightCork cork(st.sock);
    // The new share must exist before BuildClientHello writes it, and PrepareHello13 relies on
    // c.shareGroup having been changed above.
    if (!SendCompatCCS(st, c.t) || !PrepareHello13(st)) return;
    Bytes m = BuildClientHello(st, true);
    // BuildClientHello reports failure through st.failed, so its result must not be sent before
    // this test.
    if (st.failed) return;
    Send13(st, c.t, kClientHello, m);
}

// Takes the server's choices in order: key share, suite, PSK. Only then does it extend the
// transcript, compute the shared secret and switch both directions to the handshake keys.
void ReceiveServerHello13(ClientState& st, const ServerHello13& sh, std::span<const std::uint8_t> whole) {
    Client13& c = *st.c13;
    if (!OnlyAllowed(sh, false)) {
        Fail(st, kUnsupportedExtension, "ServerHello carries an extension it may not");
        return;
    }
    const Extension13* ks = FindExtension(sh.extensions, kExtKeyShare);
    if (ks == nullptr) {
        Fail(st, kMissingExtension, "ServerHello without a key share");
        return;
    }
    TLSWire::Reader r(ks->data), key;
    std::uint16_t code = 0;
    if (!r.U16(code) || !r.Prefixed16(key) || !r.Empty()) {
        Fail(st, TLSAlerts::decode_error, "ServerHello key_share malformed");
        return;
    }
    // After a retry c.shareGroup is the group of the second hello, so an answer to the first share
    // is refused too.
    if (TLSECgroups::CodeToGroup(code) != c.shareGroup) {
        Fail(st, TLSAlerts::illegal_parameter, "ServerHello answers a key share that was not offered");
        return;
    }
    // Without a retry the suite becomes known only now, so the transcript is cloned from whichever
    // running hash matches it. After a retry it was already rebuilt and must not be replaced.
    if (!c.t.helloRetry) {
        c.t.suite = TLS13KeySchedule::SuiteOf(sh.suite);
        const bool wide = c.t.suite.hash == HashAlgs::HashAlgorithm::sha2_384;
        c.t.transcript = HashAlgs::HashClone(wide ? st.transcript384 : st.transcript);
    } else if (c.t.suite.code != sh.suite) {
        // RFC 8446 §4.1.4: the suite of the retry stands.
        Fail(st, TLSAlerts::illegal_parameter, "ServerHello changes the suite of the HelloRetryRequest");
        return;
    }
    // Stays empty in a full handshake; the key schedule then has no PSK to start from.
    std::span<const std::uint8_t> psk;
    if (const Extension13* pk = FindExtension(sh.extensions, kExtPreSharedKey)) {
        TLSWire::Reader pr(pk->data);
        std::uint16_t selected = 0;
        if (!pr.U16(selected) || !pr.Empty()) {
            Fail(st, TLSAlerts::decode_error, "ServerHello pre_shared_key malformed");
            return;
        }
        // RFC 8446 §4.2.11: the one identity offered, with a suite of its hash.
        if (!c.pskOffered || selected != 0 || TLS13KeySchedule::SuiteOf(c.ticket->suite).hash != c.t.suite.hash) {
            Fail(st, TLSAlerts::illegal_parameter, "ServerHello selects a PSK that was not offered");
            return;
        }
        // psk is a view of the ticket's bytes, so c.ticket must be kept until the handshake
        // secrets are derived. It is certain to be set here: pskOffered becomes true only when a
        // ticket was used.
        psk = c.ticket->psk;
        c.pskAccepted = true;
        st.resumed = true;
        Log(st, "the server resumes by ticket");
    }
    // The handshake secrets cover the transcript through the ServerHello, so it must be added
    // before they are derived.
    Add13(c.t, whole);
    SecretBytes shared;
    if (!ShareSecret(c.shareGroup, c.sharePrivate, key.Rest(), shared)) {
        Fail(st, TLSAlerts::illegal_parameter, "the server's key share is unusable");
        return;
    }
    // The private key has served its one purpose and is erased before the handshake goes on.
    platform::SecureWipe(std::span<std::uint8_t>(c.sharePrivate));
    c.sharePrivate.clear();
    c.t.group = c.shareGroup;
    st.out->group = c.shareGroup;
    st.out->version = kVersion13;
    st.out->suite13 = c.t.suite.code;
    Log(st, "TLS 1.3 chosen, " + std::string(c.t.suite.name));
    // RFC 8446 §4.4: from here on everything but the compatibility
    // change_cipher_spec, alerts included, goes under the handshake keys.
    const bool ok = DeriveHandshakeSecrets(st, c.t, psk, shared) && Install(st, c.t, false, c.t.serverHS) &&
                    Install(st, c.t, true, c.t.clientHS);
    // Erased whether or not the derivation worked; the step moves on only if both directions have
    // their keys.
    platform::SecureWipe(std::span<std::uint8_t>(shared));
    if (ok) c.step = Client13::Step::EncryptedExtensions;
}

// Holds the checks common to a HelloRetryRequest and a real ServerHello. Both have the same
// message type, and only the fixed random value tells them apart.
void ReceiveServerHello(ClientState& st, std::span<const std::uint8_t> whole, const ServerHello13& sh) {
    Client13& c = *st.c13;
    // In TLS 1.3 the session ID selects nothing; the server must merely return the bytes the
    // client sent.
    if (!SameBytes(sh.sessionId, std::span<const std::uint8_t>(st.offeredID.data(), st.offeredLength))) {
        Fail(st, TLSAlerts::illegal_parameter, "ServerHello does not echo the session ID");
        return;
    }
    if (std::find(c.suites.begin(), c.suites.end(), sh.suite) == c.suites.end()) {
        Fail(st, TLSAlerts::illegal_parameter, "Server chose TLS 1.3 suite " + Hex2(sh.suite) + ", which was not offered");
        return;
    }
    if (sh.compression != 0) {
        Fail(st, TLSAlerts::illegal_parameter, "Server chose a compression method that was not offered");
        return;
    }
    if (SameBytes(sh.random, kHelloRetryRandom))
        ReceiveHelloRetry(st, sh, whole);
    else
        ReceiveServerHello13(st, sh, whole);
}

void ReceiveEncryptedExtensions(ClientState& st, std::span<const std::uint8_t> body) {
    std::vector<Extension13> exts;
    if (!SplitExtensions(body, exts)) {
        Fail(st, TLSAlerts::decode_error, "EncryptedExtensions malformed");
        return;
    }
    // An extension has to pass both tests: key_share, for instance, may have been offered but does
    // not belong in this message. The contents of an accepted groups extension are not examined.
    for (const Extension13& e : exts) {
        const bool offered = std::find(st.offeredExtensions.begin(), st.offeredExtensions.end(), e.type) !=
                             st.offeredExtensions.end();
        // RFC 8446 §4.2: what belongs to the ServerHello or is never answered has no place here.
        const bool allowed = e.type == kExtServerName || e.type == kExtGroups;
        if (!offered || !allowed) {
            Fail(st, kUnsupportedExtension, "EncryptedExtensions carries extension " + std::to_string(e.type));
            return;
        }
        if (e.type == kExtServerName && !e.data.empty()) {
            Fail(st, TLSAlerts::decode_error, "server_name acknowledgement is not empty");
            return;
        }
    }
    // A resumption proves the server by the PSK: no certificate follows.
    st.c13->step = st.c13->pskAccepted ? Client13::Step::Finished : Client13::Step::Certificate;
}

// The step stays at Certificate, since the server's certificate is still due. certRequested then
// keeps a second request from being admitted.
void ReceiveCertificateRequest(ClientState& st, std::span<const std::uint8_t> body) {
    TLSWire::Reader r(body), context;
    std::vector<Extension13> exts;
    if (!r.Prefixed8(context) || !SplitExtensions(r.Rest(), exts)) {
        Fail(st, TLSAlerts::decode_error, "CertificateRequest malformed");
        return;
    }
    // RFC 8446 §4.3.2: signature_algorithms is required.
    if (FindExtension(exts, kExtSignatures) == nullptr) {
        Fail(st, kMissingExtension, "CertificateRequest without signature_algorithms");
        return;
    }
    Log(st, "Server asks for a client certificate; this client sends none");
    st.c13->certRequested = true;
    // Copied for ReceiveFinished13, which has to return the same context in its empty Certificate
    // message.
    st.c13->requestContext.assign(context.Rest().begin(), context.Rest().end());
}

void ReceiveCertificate(ClientState& st, std::span<const std::uint8_t> body) {
    // The TLS 1.3 body is rewritten as a TLS 1.2 certificate list, so that AcceptCertificates can
    // take certificates in one form.
    Bytes list12;
    std::string why;
    if (!CertificateBody12(body, list12, why)) {
        Fail(st, TLSAlerts::decode_error, why);
        return;
    }
    TLSCertificates::VerifyOptions vo;
    vo.trust = &st.opts->trust;
    vo.servername = st.servername;
    vo.address = st.serveraddr;
    // In TLS 1.3 the server's key only signs and never transports a key, so the digital-signature
    // usage is the one required.
    vo.keyUsageNeeded = TLSCertificates::KeyUsageDigitalSignature;
    vo.now = st.opts->verifyTime;
    vo.unauthenticated = st.opts->unauthenticated;
    const TLSCertificates::CheckResult r = TLSCertificates::AcceptCertificates(st.logID, list12, 0, st.serverkey, vo);
    if (!r.ok) {
        Fail(st, r.alert, r.reason);
        return;
    }
    Log(st, r.reason);
    st.c13->step = Client13::Step::CertificateVerify;
}

void ReceiveCertificateVerify(ClientState& st, std::span<const std::uint8_t> whole,
                              std::span<const std::uint8_t> body) {
    Client13& c = *st.c13;
    TLSWire::Reader r(body), sig;
    std::uint16_t scheme = 0;
    if (!r.U16(scheme) || !r.Prefixed16(sig) || !r.Empty() || sig.Empty()) {
        Fail(st, TLSAlerts::decode_error, "CertificateVerify malformed");
        return;
    }
    // Only a scheme this client offered (RFC 8446 §4.4.3).
    if (!Scheme13(scheme)) {
        Fail(st, TLSAlerts::illegal_parameter, "CertificateVerify with scheme " + SignatureSchemeName(scheme));
        return;
    }
    // The signature covers the transcript through the Certificate message. The hash must therefore
    // be taken before this message is added, which happens only once the signature has been
    // verified.
    const Bytes content = CertificateVerifyContent(true, Hash13(c.t));
    if (!VerifyScheme(scheme, content, st.serverkey, sig.Rest(), st.logID)) {
        Fail(st, TLSAlerts::decrypt_error, "CertificateVerify does not verify");
        return;
    }
    Log(st, "CertificateVerify valid, " + SignatureSchemeName(scheme));
    st.out->signatureScheme = scheme;
    Add13(c.t, whole);
    c.step = Client13::Step::Finished;
}

void ReceiveFinished13(ClientState& st, std::span<const std::uint8_t> whole, std::span<const std::uint8_t> body) {
    Client13& c = *st.c13;
    // The application secrets cover the transcript through the server's Finished, so they are
    // derived before any message of the client's closing flight.
    if (!CheckFinished(st, c.t, whole, body) || !DeriveApplicationSecrets(st, c.t)) return;
    FlightCork cork(st.sock);
    if (!SendCompatCCS(st, c.t)) return;
    if (c.certRequested) {
        // RFC 8446 §4.4.2: an empty certificate_list under the request's context.
        Bytes m = NewMessage();
        // One byte is enough for the length, because the context was read with a one-byte length
        // prefix and cannot exceed 255 bytes.
        m.push_back(static_cast<std::uint8_t>(c.requestContext.size()));
        m.insert(m.end(), c.requestContext.begin(), c.requestContext.end());
        // A three-byte certificate_list length of zero. With an empty context the whole body is
        // four zero bytes.
        m.insert(m.end(), {0, 0, 0});
        if (!Send13(st, c.t, kCertificate, m)) return;
    }
    Bytes fin = NewMessage(48);
    // Computed only after the optional Certificate has been sent, because the client's Finished
    // covers that message as well.
    const Bytes verify = FinishedFor(c.t, false);
    fin.insert(fin.end(), verify.begin(), verify.end());
    if (!Send13(st, c.t, kFinished, fin)) return;
    // The resumption secret covers the client's own Finished too, so it can be derived only after
    // that has been sent.
    c.t.resumption = TLS13KeySchedule::DeriveSecret(c.t.suite.mac, c.t.master, "res master", Hash13(c.t));
    // Switched last, because the client's Certificate and Finished must still go out under the
    // handshake keys. The client's secret protects sending, the server's receiving.
    if (!Install(st, c.t, true, c.t.clientAP) || !Install(st, c.t, false, c.t.serverAP)) return;
    c.step = Client13::Step::Done;
    st.phase = Phase::Done;
}

}  // namespace

// TRUE means the message was dealt with here, even if that ended in Fail, so the caller must look
// at st.failed. FALSE leaves it to the TLS 1.2 path. whole must include the four-byte message
// header.
bool Client13Message(ClientState& st, std::span<const std::uint8_t> whole) {
    Client13& c = *st.c13;
    const std::uint8_t type = whole[0];
    const auto body = whole.subspan(4);
    if (!c.active) {
        if (type != kServerHello || st.phase != Phase::ServerHello) return false;
        ServerHello13 sh;
        if (!ParseServerHello(body, sh)) {
            Fail(st, TLSAlerts::decode_error, "ServerHello malformed");
            return true;
        }
        std::uint16_t v = 0;
        const bool hasVersions = FindExtension(sh.extensions, kExtSupportedVersions) != nullptr;
        // Without supported_versions the server chose TLS 1.2 or older. The sentinel fills the
        // last eight bytes of the random: seven fixed ones, then 1 for TLS 1.2 or 0 for anything
        // older. Finding it means that a server able to speak TLS 1.3 was talked down.
        if (!hasVersions) {
            // RFC 8446 §4.1.3: a TLS 1.3 server that answers with TLS 1.2 says so in its random.
            if (sh.random.size() == 32 &&
                std::equal(sh.random.end() - 8, sh.random.end() - 1, std::begin(kDowngradeSentinel)) &&
                (sh.random[31] == 0 || sh.random[31] == 1)) {
                Fail(st, TLSAlerts::illegal_parameter, "ServerHello random carries the downgrade sentinel");
                return true;
            }
            if (!Allows12(*st.opts)) {
                Fail(st, kProtocolVersion, "Server does not speak TLS 1.3, the only version allowed");
                return true;
            }
            // The TLS 1.2 path takes over; the 1.3 state goes.
            st.c13.reset();
            // c refers to the object just released, so nothing may use it before this return.
            return false;
        }
        if (!SelectedVersion(sh, v) || v != kVersion13) {
            Fail(st, TLSAlerts::illegal_parameter, "ServerHello selects version " + Hex2(v));
            return true;
        }
        st.tls13 = true;
        // The session ID was this hello's compatibility value, never a 1.2 session.
        ReceiveServerHello(st, whole, sh);
        // After a HelloRetryRequest the ServerHello is still to come.
        if (!st.failed && !c.t.clientHS.empty()) c.active = true;
        return true;
    }
    using Step = Client13::Step;
    const bool due = (c.step == Step::EncryptedExtensions && type == kEncryptedExtensions) ||
                     (c.step == Step::Certificate && (type == kCertificate || (type == kCertificateRequest && !c.certRequested))) ||
                     (c.step == Step::CertificateVerify && type == kCertificateVerify) ||
                     (c.step == Step::Finished && type == kFinished);
    // A message that is not due still counts as handled, so it never falls through to the TLS 1.2
    // path.
    if (!Admit(st, type, due)) return true;
    // Finished and CertificateVerify are checked against the transcript as it stood before them,
    // so their functions receive the whole message and the general Add13 below must not see them
    // first.
    if (type == kFinished) {
        ReceiveFinished13(st, whole, body);
        return true;
    }
    if (type == kCertificateVerify) {
        ReceiveCertificateVerify(st, whole, body);
        return true;
    }
    // The remaining messages contain nothing that is checked against the transcript, so they are
    // added before being parsed. The later CertificateVerify and Finished checks depend on their
    // being in it.
    Add13(c.t, whole);
    switch (type) {
        case kEncryptedExtensions: ReceiveEncryptedExtensions(st, body); break;
        case kCertificateRequest: ReceiveCertificateRequest(st, body); break;
        case kCertificate: ReceiveCertificate(st, body); break;
        default: break;
    }
    return true;
}

}  // namespace TLSHandshake::detail
