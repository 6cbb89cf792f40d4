// The server role, as an explicit state machine: each handshake message is
// accepted only in the state that expects it.
#include "TLSServerHandshake.h"

#include <algorithm>
#include <mutex>

#include "TLS13Server.h"
#include "TLSAlerts.h"
#include "TLSCertificates.h"
#include "TLSDiffieHellman.h"
#include "TLSHelloExtensions.h"
#include "TLSRSA.h"
#include "TLSWire.h"
#include "Wipe.h"

namespace TLSHandshake::detail {

ServerState::ServerState(int socket, const TLSRecord::RLState& rl, TransLog::LogRef log, const Options& options,
                         Outcome& outcome)
    : CommonState(true, socket, rl, log, options, outcome) {
    phase = Phase::ClientHello;
}

ServerState::~ServerState() { platform::SecureWipe(std::span<std::uint8_t>(server_private)); }

namespace {

using TLSECgroups::ECgroup;

// TLS_EMPTY_RENEGOTIATION_INFO_SCSV (RFC 5746 §3.3).
constexpr std::uint8_t kSCSV1 = 0x00, kSCSV2 = 0xFF;

// RSA private-key decryption runs one at a time in the whole server.
std::mutex gEncryptLock;

// The server's default leaves out RC4 (RFC 7465) and the suites that hide
// nothing or prove nothing (NULL cipher, anonymous key exchange): a legacy
// client offering them would otherwise get a session in name only. A
// caller's list may name any of them.
bool ServerAccepts(const ServerState& st, CipherSuite s) {
    if (st.opts->suites.empty())
        return TLSCipherSuites::SuiteEnabled(s) && !TLSCipherSuites::IsRC4(s) && !UnauthenticatedSuite(s);
    return Allowed(st, s);
}

// RFC 6066 §3: a server session resumes only under the name it was made for;
// and only under the certificate chain it was made with, so that a session
// kept across a restart never outlives a certificate that was replaced
// (revoked, or its key exposed).
TLSsessID::Context ServerContext(const ServerState& st) {
    HashAlgs::HashCtx h = HashAlgs::HashInit(HashAlgs::HashAlgorithm::sha2_256);
    HashText(h, "server");
    HashText(h, LowerName(st.servername));
    HashText(h, "certificates");
    HashField(h, st.certMessage.empty() ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(st.chainHash));
    TLSsessID::Context out{};
    HashAlgs::HashFinal(h, out);
    return out;
}

std::uint16_t CurveCode(ECCurves::CurveId c) {
    return static_cast<std::uint16_t>(TLSECgroups::GroupCode(c == ECCurves::CurveId::P256   ? ECgroup::secp256r1
                                                             : c == ECCurves::CurveId::P384 ? ECgroup::secp384r1
                                                                                            : ECgroup::secp521r1));
}

std::string DomainText(const ServerState& st) {
    const std::string n = Domains::NameOfDomain(st.domain);
    return n.empty() ? std::string("(default)") : n;
}

bool HandleClientHello(ServerState& st, std::span<const std::uint8_t> whole) {
    const auto b = whole.subspan(4);
    TLSWire::Reader r(b);
    std::span<const std::uint8_t> random;
    if (!r.U8(st.clientMajor) || !r.U8(st.clientMinor) || !r.Bytes(kRandom, random) || r.Empty()) {
        Fail(st, TLSAlerts::decode_error, "ClientHello too short");
        return false;
    }
    if (st.clientMajor < 3 || (st.clientMajor == 3 && st.clientMinor < 3)) {
        Fail(st, kProtocolVersion,
             "Client offers only protocol version " + std::to_string(st.clientMajor) + "." +
                 std::to_string(st.clientMinor) + "; this server speaks TLS 1.2 (3.3) only");
        return false;
    }
    std::copy(random.begin(), random.end(), st.client_random.begin());
    TLSWire::Reader idField, suitesField, compField;
    if (!r.Prefixed8(idField) || idField.Left() > TLSsessID::MaxIDLength) {
        Fail(st, TLSAlerts::decode_error, "ClientHello malformed (session ID)");
        return false;
    }
    const auto id = idField.Rest();
    const std::size_t L = id.size();
    if (!r.Prefixed16(suitesField) || suitesField.Left() < 2 || suitesField.Left() % 2 != 0) {
        Fail(st, TLSAlerts::decode_error, "ClientHello malformed (cipher suites)");
        return false;
    }
    const auto suites = suitesField.Rest();
    if (!r.Prefixed8(compField) || compField.Empty()) {
        Fail(st, TLSAlerts::decode_error, "ClientHello malformed (compression methods)");
        return false;
    }
    const auto comp = compField.Rest();
    const auto extensions = r.Rest();

    auto offers = [&](CipherSuite s) {
        for (std::size_t i = 0; i < suites.size(); i += 2)
            if (TLSCipherSuites::AcceptCipherSuite(suites[i], suites[i + 1]) == s) return true;
        return false;
    };
    for (std::size_t i = 0; i < suites.size(); i += 2)
        if (suites[i] == kSCSV1 && suites[i + 1] == kSCSV2) st.secureRenegotiation = true;

    if (std::find(comp.begin(), comp.end(), 0) == comp.end()) {
        Fail(st, TLSAlerts::illegal_parameter, "Client hello failure: null compression not offered");
        return false;
    }
    // The extensions first: the server name decides which sessions may be
    // resumed, the groups which suites can be chosen.
    if (!extensions.empty()) {
        std::string why;
        if (const std::uint8_t alert = ReadClientHelloExtensions(st, extensions, why); alert != 0) {
            Fail(st, alert, why);
            return false;
        }
    }
    st.out->servername = st.servername;
    st.out->domain = st.domain;
    if (!st.domain && !BlankDomainLegal()) {
        Fail(st, TLSAlerts::unrecognized_name, "Client hello failure: no valid domain name");
        return false;
    }
    // RFC 4492 §4: a client that sends no supported_groups leaves the curve
    // to the server.
    if (!st.clientGroupsSent) st.curvegroup = ECgroup::secp256r1;
    // The chain now, resumption or not: it is part of the session's context.
    if (!TLSCertificates::AssembleCertificateChain(st.domain, st.certMessage, st.chainHash, st.logID))
        st.certMessage.clear();
    st.context = ServerContext(st);
    // A client that offers TLS 1.3 gets it when this side allows it; the
    // 1.3 role answers the hello itself, so no TLS 1.2 flight follows.
    bool listed = false;
    const bool offers13 = ClientOffersVersion(b, kVersion13, listed);
    if (Allows13(*st.opts) && offers13) {
        Server13Hello(st, whole);
        return false;
    }
    // RFC 8446 §4.2.1: a client that lists its versions gets one of those or nothing.
    if (listed && !ClientOffersVersion(b, kVersion12, listed)) {
        Fail(st, kProtocolVersion, "Client hello failure: none of the client's versions is one this server speaks");
        return false;
    }
    if (!Allows12(*st.opts)) {
        Fail(st, kProtocolVersion, "Client hello failure: the client does not offer TLS 1.3, the only version allowed");
        return false;
    }

    // Session resumption.
    std::string text;
    if (L >= 1) {
        text = "Want sessID ";
        TLSsessID::AppendSessID(id, text);
        text += ", length " + std::to_string(L);
        CipherSuite cached = CipherSuite::TLS_NULL_WITH_NULL_NULL;
        bool cachedEMS = false;
        // RFC 5246 §7.4.1.2: the client must still offer the session's suite.
        // RFC 7627 §5.3: a session made without the extended master secret
        // is not resumed, whether the new hello offers it or not (this
        // server always answers it, so such a session came from a client
        // that lacked it): a full handshake follows.
        if (TLSsessID::RestoreSession(0, st.context, id, cached, st.master, cachedEMS) && offers(cached) &&
            Allowed(st, cached) && cachedEMS) {
            if (!st.peerExtendedMaster) {
                platform::SecureWipe(st.master.data(), st.master.size());
                Fail(st, TLSAlerts::handshake_failure,
                     "Client hello failure: resumption without the extended master secret the session was made with");
                return false;
            }
            st.sessID.fill(0);
            std::copy(id.begin(), id.end(), st.sessID.begin());
            st.sessIDlength = static_cast<std::uint32_t>(L);
            st.suite = cached;
            st.resumed = true;
            st.extendedMaster = true;
            text += " - accepted";
        } else {
            platform::SecureWipe(st.master.data(), st.master.size());
            text += " - rejected";
        }
    } else {
        text = "No sessID requested";
    }
    Log(st, text);

    if (!st.resumed) {
        // The server's own order of strength decides among what the client
        // offers; an elliptic suite only with a curve both sides have.
        std::array<CipherSuite, TLSCipherSuites::SuiteCount> order{};
        const std::size_t n = TLSCipherSuites::PreferenceOrder(order);
        bool curveMissing = false, signatureMissing = false, ffdheMissing = false, keyMissing = false,
             certCurveMissing = false;
        // The domain's key (checked against its certificate) decides which
        // suites can be served. Without one the choice is made as if any
        // could, and the handshake ends below with the reason.
        if (!st.certMessage.empty()) st.privkey = TLSCertificates::GetPrivateKey(st.domain, st.logID);
        const TLSSignatures::KeyKind ownKey = st.privkey ? st.privkey->kind : TLSSignatures::KeyKind::none;
        const ECCurves::CurveId curve = st.privkey ? st.privkey->ec.curve : ECCurves::CurveId::P256;
        for (std::size_t i = 0; i < n && st.suite == CipherSuite::TLS_NULL_WITH_NULL_NULL; ++i) {
            const CipherSuite s = order[i];
            if (!offers(s) || !ServerAccepts(st, s)) continue;
            const KX kx = TLSCipherSuites::ChosenKX(s);
            // An RSA certificate serves the RSA suites only, an EC one the
            // ECDSA suites only (RFC 8422 §2).
            if (const auto need = TLSSignatures::KindFor(kx);
                ownKey != TLSSignatures::KeyKind::none && need != TLSSignatures::KeyKind::none && need != ownKey) {
                keyMissing = true;
                continue;
            }
            if (TLSKeyExchange::IsEllipticKX(kx) && st.curvegroup == ECgroup::nogroup) {
                curveMissing = true;
                continue;
            }
            // RFC 8422 §2: the key of an ECDSA certificate is on a curve the
            // client lists, when it lists any.
            if (kx == KX::ECDHE_ECDSA && ownKey == TLSSignatures::KeyKind::ec && st.clientGroupsSent &&
                std::find(st.clientGroups.begin(), st.clientGroups.end(), CurveCode(curve)) == st.clientGroups.end()) {
                certCurveMissing = true;
                continue;
            }
            // RFC 5246 §7.4.1.4.1: a client that lists its pairs accepts a
            // signature made with one of them only; SHA-1 is the default
            // only for a client that lists none (and only with RSA here:
            // ECDSA suites come with TLS 1.2 clients, which list theirs).
            const TLSSignatures::KeyKind signer = ownKey != TLSSignatures::KeyKind::none ? ownKey : TLSSignatures::KindFor(kx);
            TLSSignatures::SigType sig;
            if (TLSKeyExchange::IsSignedKX(kx) && !(st.clientSigAlgsSent
                                                        ? TLSSignatures::ChooseScheme(st.clientSigAlgs, signer, curve, sig)
                                                        : signer == TLSSignatures::KeyKind::rsa)) {
                signatureMissing = true;
                continue;
            }
            // RFC 7919 §4: a client that names finite-field groups gets none
            // of ours (group 14 is not among them), so no DHE suite.
            if ((kx == KX::DHE_RSA || kx == KX::DH_anon) && st.clientFFDHE) {
                ffdheMissing = true;
                continue;
            }
            st.suite = s;
            if (TLSKeyExchange::IsSignedKX(kx)) {
                st.sig = sig;
                std::string m = "chose signature algorithm ";
                TLSSignatures::AppendSigName(sig, m);
                Log(st, m);
            }
        }
        if (st.suite == CipherSuite::TLS_NULL_WITH_NULL_NULL && ffdheMissing) {
            Fail(st, kInsufficientSecurity, "Client hello failure: none of the client's finite-field groups is ours");
            return false;
        }
        if (st.suite == CipherSuite::TLS_NULL_WITH_NULL_NULL) {
            Fail(st, TLSAlerts::handshake_failure,
                 curveMissing       ? "Client hello failure: no valid elliptic curve"
                 : signatureMissing ? "Client hello failure: no signature algorithm in common for the key exchange"
                 : certCurveMissing ? "Client hello failure: the client does not list the curve of this server's EC key"
                 : keyMissing       ? "Client hello failure: no suite the client offers serves this server's " +
                                          std::string(TLSSignatures::KeyKindName(ownKey)) + " certificate"
                                    : std::string("ERROR: no ciphersuite was agreed"));
            return false;
        }
        st.extendedMaster = st.peerExtendedMaster;
    }
    if (TLSKeyExchange::IsEllipticKX(ChosenKX(st))) st.out->group = st.curvegroup;
    if (!st.resumed && !TLSKeyExchange::IsAnonymousKX(ChosenKX(st))) {
        if (st.certMessage.empty()) {
            Fail(st, TLSAlerts::internal_error, "No certificate chain for domain " + DomainText(st) + ": handshake abandoned");
            return false;
        }
        if (!st.privkey) {
            Fail(st, TLSAlerts::internal_error, "No private key for domain " + DomainText(st) + ": handshake abandoned");
            return false;
        }
    }
    return true;
}

bool SendServerKeyExchange(ServerState& st) {
    const KX kx = ChosenKX(st);
    Bytes params;
    bool ok;
    if (TLSKeyExchange::IsEllipticKX(kx))
        ok = TLSECgroups::ECDHSrv(st.logID, st.curvegroup, params, st.server_private);
    else
        ok = TLSDiffieHellman::DHSrv(st.logID, params, st.server_private);
    if (ok && !TLSKeyExchange::IsEllipticKX(kx)) st.out->dheBits = 2048;
    if (!ok) {
        Fail(st, TLSAlerts::internal_error, "cannot make the key exchange parameters");
        return false;
    }
    Bytes m = NewMessage();
    m.insert(m.end(), params.begin(), params.end());
    if (TLSKeyExchange::IsSignedKX(kx)) {
        Bytes signedData(st.client_random.begin(), st.client_random.end());
        signedData.insert(signedData.end(), st.server_random.begin(), st.server_random.end());
        signedData.insert(signedData.end(), params.begin(), params.end());
        std::uint8_t digest[HashAlgs::MaxHashLength];
        const std::size_t n = HashAlgs::HashData(TLSSignatures::DigestHash(st.sig), signedData, digest);
        const Bytes signature = TLSSignatures::Sign(st.sig, std::span<const std::uint8_t>(digest, n), *st.privkey);
        if (signature.empty()) {
            Fail(st, TLSAlerts::internal_error, "cannot sign the key exchange parameters");
            return false;
        }
        if (st.privkey->kind == TLSSignatures::KeyKind::ec) st.out->signatureCurve = st.privkey->ec.curve;
        m.push_back(static_cast<std::uint8_t>(st.sig.hash));
        m.push_back(static_cast<std::uint8_t>(st.sig.sigalg));
        st.out->signatureScheme =
            static_cast<std::uint16_t>(static_cast<unsigned>(st.sig.hash) << 8 | static_cast<unsigned>(st.sig.sigalg));
        m.push_back(static_cast<std::uint8_t>(signature.size() >> 8));
        m.push_back(static_cast<std::uint8_t>(signature.size()));
        m.insert(m.end(), signature.begin(), signature.end());
    }
    return SendHandshake(st, kServerKeyExchange, m);
}

bool SendServerHello(ServerState& st) {
    TLSBase::GenerateRandom32(st.server_random);
    // RFC 8446 §4.1.3: a server that could have spoken TLS 1.3 says so in a TLS 1.2 random.
    if (Allows13(*st.opts))
        std::copy(std::begin(kDowngradeSentinel), std::end(kDowngradeSentinel), st.server_random.end() - 8);
    if (!st.resumed) TLSsessID::GenerateSessionID(st.sessID, st.sessIDlength);
    Bytes m = NewMessage();
    m.push_back(3);
    m.push_back(3);
    m.insert(m.end(), st.server_random.begin(), st.server_random.end());
    m.push_back(static_cast<std::uint8_t>(st.sessIDlength));
    m.insert(m.end(), st.sessID.begin(), st.sessID.begin() + st.sessIDlength);
    std::uint8_t c1, c2;
    TLSCipherSuites::CipherSuiteToCode(st.suite, c1, c2);
    m.push_back(c1);
    m.push_back(c2);
    m.push_back(0);
    TLSWire::Writer w;
    if (!WriteServerHelloExtensions(st, w)) {
        Fail(st, TLSAlerts::internal_error, "ServerHello extensions do not fit their lengths");
        return false;
    }
    m.insert(m.end(), w.Data().begin(), w.Data().end());
    Log(st, "ciphersuite = " + std::string(TLSCipherSuites::NameOfSuite(st.suite)));
    if (st.resumed) GenerateKeyBlock(st);
    return SendHandshake(st, kServerHello, m);
}

void ServerFlight(ServerState& st) {
    FlightCork cork(st.sock);
    if (!SendServerHello(st)) {
        Log(st, "Failed to send server hello");
        return;
    }
    if (st.resumed) {
        if (SendChangeCipherSpec(st) && SendFinished(st)) st.phase = Phase::ChangeCipherSpec;
        return;
    }
    if (!TLSKeyExchange::IsAnonymousKX(ChosenKX(st))) {
        if (!SendHandshake(st, kCertificate, st.certMessage)) return;
    }
    if (TLSCipherSuites::ServerKeyExchangeNeeded(st.suite) && !SendServerKeyExchange(st)) return;
    Bytes done = NewMessage(0);
    if (SendHandshake(st, kServerHelloDone, done)) st.phase = Phase::ClientKeyExchange;
}

void HandleClientKeyExchange(ServerState& st, std::span<const std::uint8_t> b) {
    const KX kx = ChosenKX(st);
    TLSWire::Reader r(b), field;
    const bool elliptic = TLSKeyExchange::IsEllipticKX(kx);
    // RFC 5246 §7.4.7.2 and RFC 8422 §5.7: one value behind its length,
    // filling the message; the DH public value is always explicit here.
    if (!(elliptic ? r.Prefixed8(field) : r.Prefixed16(field)) || !r.Empty() || field.Empty()) {
        Fail(st, TLSAlerts::decode_error, b.size() == (elliptic ? 1u : 2u) ? "ClientKeyExchange without a public value"
                                                                         : "ClientKeyExchange malformed");
        return;
    }
    const auto value = field.Rest();
    if (elliptic) {
        st.premaster = TLSECgroups::ECDHSrvPart2(st.curvegroup, st.server_private, value);
    } else {
        if (kx == KX::RSA) {
            Log(st, "Getting private key for domain " + DomainText(st));
            std::lock_guard lk(gEncryptLock);
            st.premaster = TLSRSA::DecryptPreMasterSecret(st.privkey->rsa, value, st.clientMajor, st.clientMinor);
        } else {
            st.premaster = TLSDiffieHellman::DHSrvPart2(st.server_private, value);
        }
    }
    platform::SecureWipe(std::span<std::uint8_t>(st.server_private));
    st.server_private.clear();
    if (st.premaster.empty()) {
        Fail(st, TLSAlerts::illegal_parameter, "the client's key exchange value is unusable");
        return;
    }
    ComputeKeys(st);
    GenerateKeyBlock(st);
    st.phase = Phase::ChangeCipherSpec;
}

bool Expected(const ServerState& st, std::uint8_t type) {
    switch (st.phase) {
        case Phase::ClientHello: return type == kClientHello;
        case Phase::ClientKeyExchange: return type == kClientKeyExchange;
        case Phase::Finished: return type == kFinished;
        default: return false;
    }
}

}  // namespace

void ServerState::OnMessage(std::span<const std::uint8_t> whole) {
    if (s13) {
        Server13Message(*this, whole);
        return;
    }
    const std::uint8_t type = whole[0];
    const auto body = whole.subspan(4);
    if (!Admit(*this, type, Expected(*this, type))) return;
    if (type == kFinished) {
        ReceiveFinished(*this, whole, body);
        return;
    }
    AddToTranscript(*this, whole);
    switch (type) {
        case kClientHello:
            if (HandleClientHello(*this, whole)) ServerFlight(*this);
            break;
        case kClientKeyExchange: HandleClientKeyExchange(*this, body); break;
        default: break;
    }
}

bool RunServer(int S, const TLSRecord::RLState& rlstate, TransLog::LogRef logID, bool& ConnectionLost,
               const Options& options, Outcome& out) {
    ServerState st(S, rlstate, logID, options, out);
    RunRecordLoop(st);
    st.privkey.reset();
    return Conclude(st, 0, true, ConnectionLost);
}

}  // namespace TLSHandshake::detail
