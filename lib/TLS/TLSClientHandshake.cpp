// The client role, as an explicit state machine: each handshake message is
// accepted only in the state that expects it.
#include "TLSClientHandshake.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "TLS13Client.h"
#include "TLSAlerts.h"
#include "TLSCertificates.h"
#include "TLSDiffieHellman.h"
#include "TLSHelloExtensions.h"
#include "TLSRSA.h"
#include "TLSSignatures.h"
#include "TLSWire.h"

namespace TLSHandshake::detail {

// The address and name kept here are used twice: ClientContext builds the session-cache context
// from them, and ReceiveServerCertificate hands them to the certificate check.
ClientState::ClientState(int socket, std::uint32_t address, std::string_view name, const TLSRecord::RLState& rl,
                         TransLog::LogRef log, const Options& options, Outcome& outcome)
    : CommonState(false, socket, rl, log, options, outcome), serveraddr(address), servername(name) {
    // Starting in this phase means Expected refuses every handshake type but ServerHello from the
    // outset.
    phase = Phase::ServerHello;
}

// Defined in this file because Client13 is a complete type here, which a smart pointer such as the
// one from make_unique below needs when it destroys its object.
ClientState::~ClientState() = default;

namespace {

// The peer's TCP port (0 for other kinds of socket).
std::uint16_t PeerPort(int sock) {
    // sockaddr_storage is large enough for either address family; ss_family then tells which cast
    // is valid. The port is stored in network byte order, hence ntohs.
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    return 0;
}

// A client session serves only a connection to the same server (address,
// port, name) that authenticates it the same way (the same pins and
// authorities, or none): resumption skips the certificate check, so the
// check the session was made under must be the one asked for now.
TLSsessID::Context ClientContext(const ClientState& st) {
    // The port is asked from the socket, so the socket must still be connected when this runs;
    // otherwise the context is built with port 0.
    return ClientCacheContext(st.serveraddr, PeerPort(st.sock), st.servername, *st.opts);
}

}  // namespace

// Builds the complete message, or returns an empty one on failure. A call with retry set reuses
// the random, session ID, context and TLS 1.3 state made by the first call, so a call with retry
// false must come before it. The suite list and the extensions are rebuilt on each call.
Bytes BuildClientHello(ClientState& st, bool retry) {
    Bytes m = NewMessage();
    // Version 3.3 is TLS 1.2. A TLS 1.3 hello carries the same two bytes here and announces the
    // newer version in an extension.
    m.push_back(3);
    m.push_back(3);
    if (!retry) {
        TLSBase::GenerateRandom32(st.client_random);
        // Only a client that knows the server's address can find its session:
        // address 0 is the server role's own key in the cache.
        st.context = ClientContext(st);
        // Zero means no session is offered. It stays so when TLS 1.2 is not allowed or the
        // server's address is unknown.
        st.offeredLength = 0;
        if (Allows12(*st.opts) && st.serveraddr != 0)
            st.offeredLength = TLSsessID::LastSavedID(st.serveraddr, st.context, st.offeredID);
        // An oversized length is dropped rather than cut, since a shortened ID would name no
        // session; it also bounds the copy out of offeredID below.
        if (st.offeredLength > TLSsessID::MaxIDLength) st.offeredLength = 0;
        if (Allows13(*st.opts)) {
            st.c13 = std::make_unique<Client13>();
            st.c13->suites = Suites13(*st.opts);
            if (st.serveraddr != 0) TakeTicketFor(st);
            // RFC 8446 §D.4: a non-empty legacy_session_id puts the peers in
            // middlebox compatibility mode.
            if (st.offeredLength == 0) {
                // Reached only when no cached TLS 1.2 ID was found; a cached ID is already
                // non-empty and serves the same purpose. ReceiveServerHello compares the server's
                // ID with this value too, so an echo of it in a TLS 1.2 ServerHello is treated as
                // an attempt to resume and goes to the cache lookup.
                st.offeredLength = 32;
                TLSBase::GenerateRandom(std::span<std::uint8_t>(st.offeredID.data(), 32));
            }
        }
    }
    // Runs for the first hello and for a retry alike, before anything but the version has been
    // written to the message.
    if (st.c13 && !PrepareHello13(st)) return {};
    m.insert(m.end(), st.client_random.begin(), st.client_random.end());
    // The ID goes out behind a one-byte length: 32 random bytes give 0x20 and then the ID, and no
    // ID gives a single 0.
    m.push_back(static_cast<std::uint8_t>(st.offeredLength));
    m.insert(m.end(), st.offeredID.begin(), st.offeredID.begin() + st.offeredLength);

    // Cleared so that a retry does not add to the earlier list. What ends up here is also what
    // ReceiveServerHello checks the server's choice against, so it must match what is sent.
    st.offered.clear();
    // An empty list from the caller means the defaults. The order of the list is kept in the
    // hello, while disabled suites and repeats are dropped.
    const auto& wanted = st.opts->suites.empty() ? DefaultClientSuites(st.opts->unauthenticated) : st.opts->suites;
    // Suites without authentication or secrecy only for a caller that asked
    // for an unauthenticated session, whatever its list says.
    if (Allows12(*st.opts))
        for (CipherSuite s : wanted)
            if (TLSCipherSuites::SuiteEnabled(s) && (st.opts->unauthenticated || !UnauthenticatedSuite(s)) &&
                std::find(st.offered.begin(), st.offered.end(), s) == st.offered.end())
                st.offered.push_back(s);
    // TLS 1.3 suites are held in c13, so an empty TLS 1.2 list is an error only when c13 does not
    // exist.
    if (st.offered.empty() && !st.c13) {
        Fail(st, 0, "no cipher suite to offer");
        return {};
    }
    // Two bytes are reserved for the length of the suite list, which is known only after both
    // loops. An index is kept instead of a pointer because growing the vector may move its
    // storage.
    const std::size_t at = m.size();
    m.resize(at + 2);
    if (st.c13)
        for (std::uint16_t s : st.c13->suites) {
            // The high byte goes first, as TLS sends its numbers: 0x1301 becomes 0x13, 0x01.
            m.push_back(static_cast<std::uint8_t>(s >> 8));
            m.push_back(static_cast<std::uint8_t>(s));
        }
    for (CipherSuite s : st.offered) {
        std::uint8_t c1, c2;
        TLSCipherSuites::CipherSuiteToCode(s, c1, c2);
        m.push_back(c1);
        m.push_back(c2);
    }
    // The length leaves out its own two bytes. With two TLS 1.3 suites and three TLS 1.2 suites,
    // m.size() is at + 12 and the value written is 10.
    TLSBase::Put2Bytes(m.data() + at, static_cast<std::uint32_t>(m.size() - at - 2));
    // One compression method, number 0, meaning none. This is why ReceiveServerHello refuses any
    // other value.
    m.push_back(1);
    m.push_back(0);

    TLSWire::Writer w;
    if (!WriteClientHelloExtensions(st, w)) {
        Fail(st, TLSAlerts::internal_error, "ClientHello extensions do not fit their lengths");
        return {};
    }
    // Remembers where the extensions start, because AppendPreSharedKey still has to extend them
    // after they have been copied into the message.
    const std::size_t extAt = m.size();
    m.insert(m.end(), w.Data().begin(), w.Data().end());
    // RFC 8446 §4.2.11: pre_shared_key comes last, its binders over everything before them.
    if (st.c13 && !AppendPreSharedKey(st, m, extAt, retry)) return {};
    // The count leaves out the 4-byte handshake header at the front of the message.
    Log(st, "Sending client hello, " + std::to_string(m.size() - 4) + " bytes.");
    return m;
}

namespace {

// Failure is read from st.failed, not from an empty message. Nothing is returned: a failed build
// or send leaves its mark in st.
void SendClientHello(ClientState& st) {
    Bytes m = BuildClientHello(st, false);
    if (st.failed) return;
    if (SendHandshake(st, kClientHello, m)) st.phase = Phase::ServerHello;
}

// Handles a ServerHello that Client13Message did not take. The fields are checked in wire order,
// then the session ID decides between resumption and a full handshake. The suite, the session ID
// and the next phase are stored only after all checks have passed, so a refused hello does not
// move the state machine on.
void ReceiveServerHello(ClientState& st, std::span<const std::uint8_t> b) {
    TLSWire::Reader r(b);
    std::uint8_t major = 0, minor = 0;
    std::span<const std::uint8_t> random;
    // Empty is tested as well because a session ID length, a suite and a compression byte must
    // still follow the random.
    if (!r.U8(major) || !r.U8(minor) || !r.Bytes(kRandom, random) || r.Empty()) {
        Fail(st, TLSAlerts::decode_error, "ServerHello too short");
        return;
    }
    if (major != 3 || minor != 3) {
        Fail(st, kProtocolVersion,
             "Server chose protocol version " + std::to_string(major) + "." + std::to_string(minor) +
                 "; this client speaks TLS 1.2 (3.3) only");
        return;
    }
    std::copy(random.begin(), random.end(), st.server_random.begin());
    TLSWire::Reader idField;
    std::uint16_t code = 0;
    std::uint8_t compression = 0;
    // The ID length is limited here, before the ID is copied into st.sessID further down.
    if (!r.Prefixed8(idField) || idField.Left() > TLSsessID::MaxIDLength || !r.U16(code) || !r.U8(compression)) {
        Fail(st, TLSAlerts::decode_error, "ServerHello malformed");
        return;
    }
    const auto id = idField.Rest();
    const std::size_t L = id.size();
    // An unknown code becomes TLS_NULL_WITH_NULL_NULL, which the next test refuses by name even if
    // it were in the offered list. The message prints the raw code because the enumeration value
    // no longer tells it.
    const CipherSuite cs = TLSCipherSuites::CodeToCipherSuite(static_cast<std::uint8_t>(code >> 8),
                                                              static_cast<std::uint8_t>(code));
    if (std::find(st.offered.begin(), st.offered.end(), cs) == st.offered.end() ||
        cs == CipherSuite::TLS_NULL_WITH_NULL_NULL) {
        Fail(st, TLSAlerts::illegal_parameter, "Server chose cipher suite " + Hex2(code) + ", which was not offered");
        return;
    }
    if (compression != 0) {
        Fail(st, TLSAlerts::illegal_parameter, "Server chose a compression method that was not offered");
        return;
    }
    // A hello that ends after the compression byte is valid and simply has no extensions. When
    // present, they are read before the resumption test, which depends on whether the server
    // agreed to the extended master secret.
    if (!r.Empty()) {
        std::string why;
        if (const std::uint8_t alert = ReadServerHelloExtensions(st, r.Rest(), why); alert != 0) {
            Fail(st, alert, why);
            return;
        }
    }
    // An empty ID never resumes (it means "not resumable").
    if (L != 0 && L == st.offeredLength && std::equal(id.begin(), id.end(), st.offeredID.begin())) {
        CipherSuite cached = CipherSuite::TLS_NULL_WITH_NULL_NULL;
        bool cachedEMS = false;
        // The restored master secret replaces the one a key exchange would have produced. It is
        // written to st before the checks below, so a mismatch there has to end the handshake
        // rather than fall back to a full one.
        if (!TLSsessID::RestoreSession(st.serveraddr, st.context, id, cached, st.master, cachedEMS)) {
            Fail(st, TLSAlerts::handshake_failure, "Server resumes a session this client no longer holds");
            return;
        }
        // cs has already been found in the offered list, so equality also shows that the cached
        // suite is one this connection offered.
        if (cached != cs) {
            Fail(st, TLSAlerts::illegal_parameter, "Server resumes the session with another cipher suite");
            return;
        }
        // Resumption skips the certificate: never for a session that had
        // none when this connection requires one.
        if (!st.opts->unauthenticated && UnauthenticatedSuite(cached)) {
            Fail(st, TLSAlerts::handshake_failure, "Server resumes an unauthenticated session");
            return;
        }
        // RFC 7627 §5.3: the resumed session must agree on the extended
        // master secret with the original one.
        if (cachedEMS != st.peerExtendedMaster) {
            Fail(st, TLSAlerts::handshake_failure, "Server resumes a session with a different extended master secret");
            return;
        }
        // Set only after every check has passed. RunClient drops the cached session when a resumed
        // handshake fails, so a refusal above leaves the cache entry in place.
        st.resumed = true;
    }
    st.extendedMaster = st.peerExtendedMaster;
    // Zeroed first so that a shorter ID leaves no old bytes behind it.
    st.sessID.fill(0);
    std::copy(id.begin(), id.end(), st.sessID.begin());
    st.sessIDlength = static_cast<std::uint32_t>(L);
    st.suite = cs;
    Log(st, "ciphersuite = " + std::string(TLSCipherSuites::NameOfSuite(cs)));
    if (st.resumed) {
        Log(st, "resuming the cached session");
        // A resumed handshake has no key exchange: the master secret came from the cache and both
        // randoms are now known, so the keys can be made at once. The server then sends its
        // ChangeCipherSpec and Finished first. In a full handshake SendClientKey makes the keys
        // instead.
        GenerateKeyBlock(st);
        st.phase = Phase::ChangeCipherSpec;
    } else if (TLSKeyExchange::IsAnonymousKX(ChosenKX(st))) {
        st.phase = Phase::ServerKeyExchange;
    } else {
        st.phase = Phase::Certificate;
    }
}

// Checks the certificate list and fills st.serverkey, which ReceiveServerKeyExchange uses to
// verify a signature and SendClientKey uses to encrypt the RSA pre-master secret.
void ReceiveServerCertificate(ClientState& st, std::span<const std::uint8_t> body) {
    TLSCertificates::VerifyOptions vo;
    vo.trust = &st.opts->trust;
    vo.servername = st.servername;
    vo.address = st.serveraddr;
    // With RSA key exchange the certificate's key decrypts the pre-master secret; with the other
    // exchanges that reach this point it signs the server's parameters. The certificate must
    // permit the matching use.
    vo.keyUsageNeeded = ChosenKX(st) == KX::RSA ? TLSCertificates::KeyUsageKeyEncipherment
                                                : TLSCertificates::KeyUsageDigitalSignature;
    vo.keyKind = TLSSignatures::KindFor(ChosenKX(st));
    vo.now = st.opts->verifyTime;
    vo.unauthenticated = st.opts->unauthenticated;
    const TLSCertificates::CheckResult r = TLSCertificates::AcceptCertificates(st.logID, body, 0, st.serverkey, vo);
    if (!r.ok) {
        Log(st, "Failed to get server certificate");
        Fail(st, r.alert, r.reason);
        return;
    }
    Log(st, r.reason);
    // A suite such as TLS_RSA_WITH_AES_128_GCM_SHA256 has no ServerKeyExchange and goes straight
    // to ServerHelloDone, while TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 must receive one first.
    st.phase = TLSCipherSuites::ServerKeyExchangeNeeded(st.suite) ? Phase::ServerKeyExchange : Phase::ServerHelloDone;
}

// Reads the server's parameters and at once computes the pre-master secret and this client's
// public value, which wait in st for SendClientKey. The signature is verified afterwards, but
// nothing based on these values is sent before ServerHelloDone, a phase reached only if the checks
// here succeed.
void ReceiveServerKeyExchange(ClientState& st, std::span<const std::uint8_t> body) {
    Log(st, "Entering ReceiveServerKeyExchange");
    const KX kx = ChosenKX(st);
    std::size_t offset = 0;
    Bytes params;
    bool ok;
    if (TLSKeyExchange::IsEllipticKX(kx)) {
        ok = TLSECgroups::ECDHClnt(st.logID, body, offset, st.curvegroup, params, st.premaster, st.dhYc);
    } else {
        std::size_t length = body.size();
        ok = TLSDiffieHellman::DHClnt(st.logID, body, offset, length, params, st.premaster, st.dhYc);
    }
    if (!ok) {
        Fail(st, TLSAlerts::illegal_parameter, "Server key exchange parameters unusable");
        return;
    }
    if (TLSKeyExchange::IsSignedKX(kx)) {
        // offset now stands just past the parameters, where the signature block begins.
        TLSWire::Reader r(body.subspan(offset));
        // Four bytes is the least a signature block can have: one for the hash, one for the
        // algorithm and two for the length.
        if (r.Left() < 4) {
            Fail(st, TLSAlerts::decode_error, "ServerKeyExchange signature missing");
            return;
        }
        std::uint8_t hash = 0, sigalg = 0;
        TLSWire::Reader signature;
        if (!r.U8(hash) || !r.U8(sigalg) || !r.Prefixed16(signature) || !r.Empty()) {
            Fail(st, TLSAlerts::decode_error, "ServerKeyExchange signature length mismatch");
            return;
        }
        TLSSignatures::SigType sig;
        // These are raw bytes from the server and may match no enumerator, so SupportedSigType has
        // to be asked before the pair is used.
        sig.hash = static_cast<HashAlgs::HashAlgorithm>(hash);
        sig.sigalg = static_cast<TLSSignatures::SignatureAlgorithm>(sigalg);
        // RFC 5246 §7.4.3: a pair this client offered, made with the
        // certificate's key (the key already suits the suite).
        bool valid = false;
        if (TLSSignatures::SupportedSigType(sig) && TLSSignatures::KindOf(sig) == st.serverkey.kind) {
            // The signature covers client random, server random and parameters, in that order. The
            // randoms tie it to this handshake, so parameters signed for an earlier one do not
            // verify.
            Bytes signedData(st.client_random.begin(), st.client_random.end());
            signedData.insert(signedData.end(), st.server_random.begin(), st.server_random.end());
            signedData.insert(signedData.end(), params.begin(), params.end());
            std::uint8_t digest[HashAlgs::MaxHashLength];
            // The buffer fits the longest hash; n is the length actually produced, and only that
            // many bytes are verified.
            const std::size_t n = HashAlgs::HashData(TLSSignatures::DigestHash(sig), signedData, digest);
            valid = TLSSignatures::SignatureValid(sig, std::span<const std::uint8_t>(digest, n), st.serverkey,
                                                  signature.Rest(), st.logID);
        }
        if (!valid) {
            Fail(st, TLSAlerts::decrypt_error, "Received server key, signature not valid");
            return;
        }
        Log(st, "Received server key, signature valid");
        // Puts the pair back into its two-byte wire form: hash 4 and algorithm 1 give 0x0401.
        st.out->signatureScheme = static_cast<std::uint16_t>(hash << 8 | sigalg);
        if (st.serverkey.kind == TLSSignatures::KeyKind::ec) st.out->signatureCurve = st.serverkey.ec.curve;
    } else if (offset != body.size()) {
        // An anonymous exchange carries no signature, so its parameters must fill the whole
        // message.
        Fail(st, TLSAlerts::decode_error, "ServerKeyExchange has bytes after its parameters");
        return;
    }
    // Recorded only once the message has been accepted. For finite-field exchanges the size in
    // bits follows from the prime's length: bytes 0x01, 0x00 mean 256 bytes, reported as 2048.
    st.out->group = st.curvegroup;
    // dh_p leads the parameters behind its 2-byte length; its size is the group's.
    if (!TLSKeyExchange::IsEllipticKX(kx) && params.size() >= 2)
        st.out->dheBits = static_cast<std::uint16_t>(8 * (params[0] << 8 | params[1]));
    Log(st, "Leaving ReceiveServerKeyExchange");
    st.phase = Phase::ServerHelloDone;
}

// Sends the client's share of the key exchange and then derives the keys. For RSA the pre-master
// secret is made here; for the Diffie-Hellman kinds ReceiveServerKeyExchange has already left it
// in st together with dhYc. On false the failure ends the flight in ReceiveServerHelloDone.
bool SendClientKey(ClientState& st) {
    Bytes m = NewMessage();
    const KX kx = ChosenKX(st);
    switch (kx) {
        case KX::RSA: {
            // RFC 5246 puts the version offered in the ClientHello at the head of this secret, so
            // 3, 3 must agree with the bytes BuildClientHello writes.
            st.premaster = TLSRSA::MakePreMasterSecret(3, 3);
            const Bytes enc = TLSRSA::PKCS1Encrypt(st.serverkey.rsa, st.premaster);
            if (enc.empty()) {
                Fail(st, TLSAlerts::internal_error, "cannot encrypt the pre-master secret with the server's key");
                return false;
            }
            // The encrypted secret and the finite-field public value below have a two-byte length.
            m.push_back(static_cast<std::uint8_t>(enc.size() >> 8));
            m.push_back(static_cast<std::uint8_t>(enc.size()));
            m.insert(m.end(), enc.begin(), enc.end());
            break;
        }
        case KX::DH_anon:
        case KX::DH_RSA:
        case KX::DHE_RSA:
            m.push_back(static_cast<std::uint8_t>(st.dhYc.size() >> 8));
            m.push_back(static_cast<std::uint8_t>(st.dhYc.size()));
            m.insert(m.end(), st.dhYc.begin(), st.dhYc.end());
            break;
        case KX::ECDH_anon:
        case KX::ECDHE_RSA:
        case KX::ECDHE_ECDSA:
            // An elliptic-curve point has a one-byte length instead: an uncompressed P-256 point
            // is 65 bytes and is preceded by 0x41.
            m.push_back(static_cast<std::uint8_t>(st.dhYc.size()));
            m.insert(m.end(), st.dhYc.begin(), st.dhYc.end());
            break;
        default:
            Fail(st, TLSAlerts::internal_error, "no key exchange for this cipher suite");
            return false;
    }
    st.dhYc.clear();
    // Stops before anything is sent if no earlier step produced a secret.
    if (st.premaster.empty()) {
        Fail(st, TLSAlerts::internal_error, "no pre-master secret");
        return false;
    }
    if (!SendHandshake(st, kClientKeyExchange, m)) return false;
    // The keys come after the send because the extended master secret of RFC 7627 is computed over
    // the handshake up to and including ClientKeyExchange. The key block is then cut from the
    // master secret, so these two calls keep this order.
    ComputeKeys(st);
    GenerateKeyBlock(st);
    return true;
}

// RFC 5246 §7.4.4: certificate_types, supported_signature_algorithms and
// certificate_authorities, each a vector that must fill the message.
bool CertificateRequestWellFormed(std::span<const std::uint8_t> b) {
    // At least one certificate type and one signature pair are required, and pairs take two bytes,
    // hence the even length. The list of authorities may be empty, but a name within it may not.
    TLSWire::Reader r(b), types, sigs, cas;
    if (!r.Prefixed8(types) || types.Empty() || !r.Prefixed16(sigs) || sigs.Empty() || sigs.Left() % 2 != 0 ||
        !r.Prefixed16(cas) || !r.Empty())
        return false;
    // Every successful read consumes at least the two length bytes, so the loop ends.
    while (!cas.Empty()) {
        TLSWire::Reader name;
        if (!cas.Prefixed16(name) || name.Empty()) return false;
    }
    return true;
}

// This client has no certificate: an optional request is answered with an
// empty list (RFC 5246 §7.4.6); a server that insists ends the handshake.
void ReceiveCertificateRequest(ClientState& st, std::span<const std::uint8_t> body) {
    if (!CertificateRequestWellFormed(body)) {
        Fail(st, TLSAlerts::decode_error, "CertificateRequest malformed");
        return;
    }
    Log(st, "Server asks for a client certificate; this client sends none");
    // The phase stays at ServerHelloDone. The flag makes OnMessage refuse a second request and
    // makes ReceiveServerHelloDone send the empty Certificate.
    st.certRequested = true;
}

// Answers the end of the server's flight with the client's whole flight: an empty Certificate if
// one was requested, then ClientKeyExchange, ChangeCipherSpec and Finished.
void ReceiveServerHelloDone(ClientState& st, std::span<const std::uint8_t> body) {
    if (!body.empty()) {
        Fail(st, TLSAlerts::decode_error, "ServerHelloDone is not empty");
        return;
    }
    Log(st, "Have received Server HelloDone");
    // Lives until the function returns, so it spans the whole flight and also ends on the early
    // return.
    FlightCork cork(st.sock);
    if (st.certRequested) {
        // The three zero bytes are the length of the certificate list: a list of no bytes.
        Bytes empty = NewMessage(3);
        empty.insert(empty.end(), {0, 0, 0});
        if (!SendHandshake(st, kCertificate, empty)) return;
    }
    // The order is required: SendClientKey makes the keys, ChangeCipherSpec announces them, and
    // Finished is the first message under them. The first step that fails stops the rest and
    // leaves the phase unchanged.
    if (SendClientKey(st) && SendChangeCipherSpec(st) && SendFinished(st)) st.phase = Phase::ChangeCipherSpec;
}

// Names the one handshake type each phase accepts. ChangeCipherSpec falls to the default because
// it is a record type of its own, so a Finished that arrives before it is refused. HelloRequest
// and CertificateRequest are dealt with in OnMessage before this is asked.
bool Expected(const ClientState& st, std::uint8_t type) {
    switch (st.phase) {
        case Phase::ServerHello: return type == kServerHello;
        case Phase::Certificate: return type == kCertificate;
        case Phase::ServerKeyExchange: return type == kServerKeyExchange;
        case Phase::ServerHelloDone: return type == kServerHelloDone;
        case Phase::Finished: return type == kFinished;
        default: return false;
    }
}

}  // namespace

void ClientState::OnMessage(std::span<const std::uint8_t> whole) {
    // TLS 1.3 handling looks at the message first; what it does not take continues through the TLS
    // 1.2 path below.
    if (c13 && Client13Message(*this, whole)) return;
    // The message must include its 4-byte header, one byte of type and three of length, since
    // neither this read nor the subspan checks the size.
    const std::uint8_t type = whole[0];
    const auto body = whole.subspan(4);
    if (type == kHelloRequest) {
        // RFC 5246 §7.4.1.1: ignored while a handshake is under way.
        if (!body.empty()) {
            Fail(*this, TLSAlerts::decode_error, "HelloRequest is not empty");
            return;
        }
        // This returns before the message reaches the transcript: RFC 5246 keeps HelloRequest out
        // of the handshake hashes.
        TLSBase::NYI(logID, "Hello request");
        return;
    }
    // RFC 5246 §7.4.4: after the server's key exchange, once, and never
    // from an anonymous server.
    if (type == kCertificateRequest && phase == Phase::ServerHelloDone && !certRequested &&
        !TLSKeyExchange::IsAnonymousKX(ChosenKX(*this))) {
        // Added here because this branch returns before the common call below; both Finished
        // hashes must cover the request.
        AddToTranscript(*this, whole);
        ReceiveCertificateRequest(*this, body);
        return;
    }
    if (!Admit(*this, type, Expected(*this, type))) return;
    // Finished is handed over whole and not yet added to the transcript, because its check value
    // covers the messages before it and not itself.
    if (type == kFinished) {
        ReceiveFinished(*this, whole, body);
        return;
    }
    // Must precede the dispatch: handling ServerHelloDone sends the client's Finished, whose hash
    // has to include the ServerHelloDone just received.
    AddToTranscript(*this, whole);
    switch (type) {
        case kServerHello: ReceiveServerHello(*this, body); break;
        case kCertificate: ReceiveServerCertificate(*this, body); break;
        case kServerKeyExchange: ReceiveServerKeyExchange(*this, body); break;
        case kServerHelloDone: ReceiveServerHelloDone(*this, body); break;
        default: break;
    }
}

void ClientState::OnPeerAlert(std::uint8_t alert) {
    // Later phases are left out because a suite has been agreed by then, and a failure already
    // recorded is not overwritten.
    if (phase != Phase::ServerHello || alert != TLSAlerts::handshake_failure || !out->failure.empty()) return;
    // The usual reason at this point: nothing offered suits the server.
    // Saying what was offered lets the user compare.
    std::string m = "the server refused the hello (handshake_failure): no cipher suite or key type in common; offered:";
    for (CipherSuite s : offered) {
        m += ' ';
        m += TLSCipherSuites::NameOfSuite(s);
    }
    Log(*this, m);
    out->failure = m;
}

bool RunClient(int S, std::uint32_t serveraddr, std::string_view serverdomain, const TLSRecord::RLState& rlstate,
               TransLog::LogRef logID, bool& ConnectionLost, const Options& options, Outcome& out,
               std::shared_ptr<TLS13Tickets::Resumption>* resumption) {
    // Holds all state of this one handshake. The steps below return no result of their own;
    // Conclude turns what they left in st into the verdict.
    ClientState st(S, serveraddr, serverdomain, rlstate, logID, options, out);
    SendClientHello(st);
    RunRecordLoop(st);
    // The server's key has no use after the record loop: signature checks and RSA encryption both
    // happen inside it.
    st.serverkey.Clear();
    const bool success = Conclude(st, st.serveraddr, st.serveraddr != 0, ConnectionLost);
    // Tickets are kept only where the server's address keys them, as sessions are.
    if (success && st.tls13 && st.c13 && resumption != nullptr && st.serveraddr != 0)
        *resumption = ResumptionOf(st);
    // Only the client drops a session whose resumption failed: on the
    // server anyone who saw an ID could evict it by failing on purpose.
    if (!success && st.resumed && !st.tls13)
        TLSsessID::DeleteSessID(st.serveraddr, std::span<const std::uint8_t>(st.sessID.data(), st.sessIDlength));
    return success;
}

}  // namespace TLSHandshake::detail
