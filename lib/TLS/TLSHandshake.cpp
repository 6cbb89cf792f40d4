// The TLS 1.2 handshake in both roles, as an explicit state machine: each
// handshake message is accepted only in the state that expects it.
#include "TLSHandshake.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "HashAlgs.h"
#include "TLSAlerts.h"
#include "TLSBase.h"
#include "TLSConstTime.h"
#include "TLSDiffieHellman.h"
#include "TLSKeyExchange.h"
#include "TLSPRF.h"
#include "TLSRSA.h"
#include "TLSSignatures.h"
#include "TLSWire.h"
#include "TLSsessID.h"
#include "Wipe.h"

namespace TLSHandshake {

namespace {

using TLSBase::Bytes;
using TLSBase::SecretBytes;
using TLSECgroups::ECgroup;
using TLSKeyExchange::KeyExchangeAlgorithm;
using KX = TLSKeyExchange::KeyExchangeAlgorithm;

// Handshake message types (RFC 5246 §7.4).
constexpr std::uint8_t kHelloRequest = 0;
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint8_t kServerHello = 2;
constexpr std::uint8_t kCertificate = 11;
constexpr std::uint8_t kServerKeyExchange = 12;
constexpr std::uint8_t kCertificateRequest = 13;
constexpr std::uint8_t kServerHelloDone = 14;
constexpr std::uint8_t kCertificateVerify = 15;
constexpr std::uint8_t kClientKeyExchange = 16;
constexpr std::uint8_t kFinished = 20;

// Alert descriptions of RFC 5246 §7.2 that the alerts module does not name.
constexpr std::uint8_t kProtocolVersion = 70;
constexpr std::uint8_t kInsufficientSecurity = 71;
constexpr std::uint8_t kUnsupportedExtension = 110;

// Extension types (RFC 6066, 4492, 5246, 7627, 5746).
constexpr std::uint16_t kExtServerName = 0;
constexpr std::uint16_t kExtGroups = 10;
constexpr std::uint16_t kExtPointFormats = 11;
constexpr std::uint16_t kExtSignatures = 13;
constexpr std::uint16_t kExtExtendedMaster = 23;
constexpr std::uint16_t kExtRenegotiationInfo = 0xFF01;
// TLS_EMPTY_RENEGOTIATION_INFO_SCSV (RFC 5746 §3.3).
constexpr std::uint8_t kSCSV1 = 0x00, kSCSV2 = 0xFF;

// Largest handshake message accepted (a certificate chain is the biggest).
constexpr std::size_t kMaxMessage = 1 << 17;

// Warning alerts, or empty records, in a row that the handshake tolerates:
// each costs a record's work and moves nothing on, so an unlimited stream of
// them holds a connection (and a CPU) for nothing.
constexpr int kMaxIdleRecords = 4;

constexpr std::size_t kMaster = TLSPRF::MasterSecretLength;
constexpr std::size_t kRandom = TLSPRF::RandomLength;

std::atomic<bool> gBlankDomainLegal{false};
// RSA private-key decryption runs one at a time in the whole server.
std::mutex gEncryptLock;

enum class Phase {
    ClientHello,        // server: waiting for the ClientHello
    ServerHello,        // client: waiting for the ServerHello
    Certificate,        // client: the server's Certificate
    ServerKeyExchange,  // client
    ServerHelloDone,    // client (a CertificateRequest may come first)
    ClientKeyExchange,  // server
    ChangeCipherSpec,   // the peer's ChangeCipherSpec
    Finished,           // the peer's Finished
    Done,
};

struct State {
    bool IsServer = false;
    bool bornagain = false;
    bool truncateMAC = false;
    int sock = -1;
    TransLog::LogRef logID;
    TLSsessID::sessIDtype sessID{};
    std::uint32_t sessIDlength = 0;
    TLSsessID::sessIDtype offeredID{};
    std::uint32_t offeredLength = 0;
    CipherSuite suite = CipherSuite::TLS_NULL_WITH_NULL_NULL;
    TLSSignatures::SigType sig;
    std::array<std::uint8_t, kMaster> master{};
    std::array<std::uint8_t, kRandom> client_random{};
    std::array<std::uint8_t, kRandom> server_random{};
    ECgroup curvegroup = ECgroup::nogroup;
    SecretBytes server_private;
    Bytes dhYc;
    SecretBytes premaster;
    SecretBytes keyblock;
    const TLSRecord::RLState* rlstate = nullptr;
    HashAlgs::HashCtx transcript;
    RSAKeys::RSAKeyType serverkey;
    std::shared_ptr<const RSAKeys::RSAKeyType> privkey;
    Domains::Domain domain;
    std::uint32_t serveraddr = 0;
    std::string servername;
    Phase phase = Phase::ClientHello;
    Bytes hsbuf;
    const Options* opts = nullptr;
    Outcome* out = nullptr;
    std::vector<CipherSuite> offered;
    std::uint8_t clientMajor = 3, clientMinor = 3;
    bool failed = false;
    bool ConnectionLost = false;
    bool finishedSent = false;
    Bytes certMessage;
    // Extended master secret (RFC 7627): offered by the peer / in force.
    bool peerExtendedMaster = false;
    bool extendedMaster = false;
    // Server: the client signalled secure renegotiation (RFC 5746) and sent
    // ec_point_formats; which extensions it sent at all.
    bool secureRenegotiation = false;
    bool clientPointFormats = false;
    bool clientGroupsSent = false;
    // Server: the client sent signature_algorithms, and one of its pairs is
    // one this side can sign with (then in sig).
    bool clientSigAlgsSent = false;
    bool sigAgreed = false;
    // Server: the client's supported_groups names a finite-field group
    // (RFC 7919 codes 256..511).
    bool clientFFDHE = false;
    // Client: the server asked for a certificate (RFC 5246 §7.4.4).
    bool certRequested = false;
    bool sentServerName = false;
    // Records in a row that moved the handshake on by nothing: warning
    // alerts, and empty records.
    int warningsInARow = 0;
    int emptyInARow = 0;
    TLSsessID::Context context{};

    ~State() {
        platform::SecureWipe(master.data(), master.size());
        RSAKeys::DiscardKey(serverkey);
    }
};

void Log(State& st, std::string_view text) { TransLog::LogTransaction(st.logID, text); }

// Holds back partial TCP segments while one flight of records is written,
// so that the flight leaves in as few segments as possible instead of
// waiting for the peer's delayed acknowledgement between records (Nagle).
// Does nothing on sockets other than TCP ones; the socket's own setting is
// restored afterwards.
class FlightCork {
public:
    explicit FlightCork(int fd) : fd_(fd) {
        socklen_t len = sizeof was_;
        const int on = 1;
        active_ = ::getsockopt(fd_, IPPROTO_TCP, TCP_CORK, &was_, &len) == 0 && was_ == 0 &&
                  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
    }
    ~FlightCork() {
        if (active_) ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &was_, sizeof was_);
    }
    FlightCork(const FlightCork&) = delete;
    FlightCork& operator=(const FlightCork&) = delete;

private:
    int fd_;
    int was_ = 0;
    bool active_ = false;
};

// A message buffer with the 4 header bytes reserved in front.
Bytes NewMessage(std::size_t expected = 256) {
    Bytes m;
    m.reserve(expected + 4);
    m.assign(4, 0);
    return m;
}

std::string Hex2(std::uint16_t v) {
    std::string s;
    TLSBase::AppendHex4(v, s);
    return s;
}

// Ends the handshake: logs the reason and sends the fatal alert (protected
// if this side's keys are already in force). The record layer refuses to
// send after a fatal alert has passed either way.
void Fail(State& st, std::uint8_t alert, std::string_view reason) {
    if (st.failed) return;
    st.failed = true;
    Log(st, reason);
    if (st.out->failure.empty()) st.out->failure = std::string(reason);
    if (alert != 0 && !TLSRecord::Failed(*st.rlstate)) {
        TLSRecord::TextType buffer;
        TLSAlerts::CreateAlert(alert, true, buffer);
        TLSRecord::PutFragment(*st.rlstate, st.logID, buffer);
        st.out->alertSent = alert;
    }
}

KX ChosenKX(const State& st) { return TLSCipherSuites::ChosenKX(st.suite); }

bool Allowed(const State& st, CipherSuite s) {
    const auto& list = st.opts->suites;
    return list.empty() || std::find(list.begin(), list.end(), s) != list.end();
}

// The server's default leaves out RC4 (RFC 7465) and the suites that hide
// nothing or prove nothing (NULL cipher, anonymous key exchange): a legacy
// client offering them would otherwise get a session in name only. A
// caller's list may name any of them.
bool ServerAccepts(const State& st, CipherSuite s) {
    if (st.opts->suites.empty())
        return TLSCipherSuites::SuiteEnabled(s) && !TLSCipherSuites::IsRC4(s) && !UnauthenticatedSuite(s);
    return Allowed(st, s);
}

void AddToTranscript(State& st, std::span<const std::uint8_t> msg) { HashAlgs::HashUpdate(st.transcript, msg); }

// SHA-256 of the handshake messages so far (the running hash goes on).
std::array<std::uint8_t, 32> TranscriptHash(const State& st) {
    std::array<std::uint8_t, 32> h{};
    HashAlgs::HashCtx copy = HashAlgs::HashClone(st.transcript);
    HashAlgs::HashFinal(copy, h);
    return h;
}

// msg holds the whole message with 4 bytes reserved in front for the header.
bool SendHandshake(State& st, std::uint8_t type, Bytes& msg) {
    const std::size_t len = msg.size() - 4;
    msg[0] = type;
    TLSBase::Put3Bytes(msg.data() + 1, static_cast<std::uint32_t>(len));
    if (type != kHelloRequest) AddToTranscript(st, msg);
    const bool ok = TLSRecord::PutFragment(*st.rlstate, st.logID, TLSRecord::HandshakeType, msg);
    TLSBase::SetDummyData(msg);
    msg.clear();
    if (!ok) Fail(st, 0, "failed to send handshake message type " + std::to_string(type));
    return ok;
}

// Called once the ClientKeyExchange is in the transcript: the extended
// master secret covers the whole handshake up to it.
void ComputeKeys(State& st) {
    Log(st, "About to call ComputeMasterSecret");
    if (st.extendedMaster) {
        const auto hash = TranscriptHash(st);
        TLSPRF::ComputeExtendedMasterSecret(TLSPRF::PRFAlgorithm::tls_prf_sha256, st.premaster, hash, st.master);
    } else {
        TLSPRF::ComputeMasterSecret(TLSPRF::PRFAlgorithm::tls_prf_sha256, st.premaster, st.client_random,
                                    st.server_random, st.master);
    }
    platform::SecureWipe(std::span<std::uint8_t>(st.premaster));
    st.premaster.clear();
}

void GenerateKeyBlock(State& st) {
    st.keyblock.assign(TLSCipherSuites::KeyBlockSize(st.suite), 0);
    TLSPRF::GenerateKeyBlock(TLSPRF::PRFAlgorithm::tls_prf_sha256, st.master, st.server_random, st.client_random,
                             st.keyblock);
}

// Installs keys: the server's keys when exactly one of "this side is the
// server" and "input direction" holds.
bool ChangeCipherSpec(State& st, bool forinput) {
    const bool server_write = st.IsServer != forinput;
    if (!TLSCipherSuites::Commit(*st.rlstate, st.suite, server_write, st.truncateMAC, st.keyblock)) {
        Fail(st, TLSAlerts::internal_error, "cannot install the negotiated keys");
        return false;
    }
    return true;
}

bool SendChangeCipherSpec(State& st) {
    const std::uint8_t one = 1;
    if (!TLSRecord::PutFragment(*st.rlstate, st.logID, TLSRecord::ChangeCipherSpecType,
                                std::span<const std::uint8_t>(&one, 1))) {
        Fail(st, 0, "failed to send ChangeCipherSpec");
        return false;
    }
    return ChangeCipherSpec(st, false);
}

bool SendFinished(State& st) {
    const auto hash = TranscriptHash(st);
    Bytes msg(4 + TLSPRF::VerifyDataLength);
    TLSPRF::CalculateFinishedData(TLSPRF::PRFAlgorithm::tls_prf_sha256, st.master, st.IsServer, hash,
                                  std::span<std::uint8_t, TLSPRF::VerifyDataLength>(msg.data() + 4, 12));
    st.finishedSent = SendHandshake(st, kFinished, msg);
    return st.finishedSent;
}

// ---------------------------------------------------------------- Finished

void ReceiveFinished(State& st, std::span<const std::uint8_t> whole, std::span<const std::uint8_t> body) {
    const auto hash = TranscriptHash(st);
    std::array<std::uint8_t, TLSPRF::VerifyDataLength> expected{};
    TLSPRF::CalculateFinishedData(TLSPRF::PRFAlgorithm::tls_prf_sha256, st.master, !st.IsServer, hash, expected);
    const bool sizeOK = body.size() == expected.size();
    if (!sizeOK || !TLSConstTime::EqualBytes(body, expected)) {
        std::string r = "received ", e = "expected ";
        TLSBase::AppendHexString(body, 0, body.size(), true, r);
        TLSBase::AppendHexString(expected, 0, expected.size(), true, e);
        Log(st, r);
        Log(st, e);
        Fail(st, sizeOK ? TLSAlerts::decrypt_error : TLSAlerts::decode_error, "Finished message does not verify");
        return;
    }
    AddToTranscript(st, whole);
    if (!st.finishedSent) {
        FlightCork cork(st.sock);
        if (!SendChangeCipherSpec(st) || !SendFinished(st)) return;
    }
    st.phase = Phase::Done;
}

// ---------------------------------------------------------------- cache contexts

std::string LowerName(std::string_view n) {
    std::string r(n);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

void HashField(const HashAlgs::HashCtx& h, std::span<const std::uint8_t> v) {
    const std::uint8_t len[4] = {static_cast<std::uint8_t>(v.size() >> 24), static_cast<std::uint8_t>(v.size() >> 16),
                                 static_cast<std::uint8_t>(v.size() >> 8), static_cast<std::uint8_t>(v.size())};
    HashAlgs::HashUpdate(h, len);
    HashAlgs::HashUpdate(h, v);
}

void HashText(const HashAlgs::HashCtx& h, std::string_view t) {
    HashField(h, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
}

// The peer's TCP port (0 for other kinds of socket).
std::uint16_t PeerPort(int sock) {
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
TLSsessID::Context ClientContext(const State& st) {
    return ClientCacheContext(st.serveraddr, PeerPort(st.sock), st.servername, *st.opts);
}

// RFC 6066 §3: a server session resumes only under the name it was made for;
// and only under the certificate chain it was made with, so that a session
// kept across a restart never outlives a certificate that was replaced
// (revoked, or its key exposed).
TLSsessID::Context ServerContext(const State& st) {
    HashAlgs::HashCtx h = HashAlgs::HashInit(HashAlgs::HashAlgorithm::sha2_256);
    HashText(h, "server");
    HashText(h, LowerName(st.servername));
    HashText(h, "certificates");
    HashField(h, st.certMessage);
    TLSsessID::Context out{};
    HashAlgs::HashFinal(h, out);
    return out;
}

// ---------------------------------------------------------------- client

void SendClientHello(State& st, std::string_view serverdomain) {
    Bytes m = NewMessage();
    m.push_back(3);
    m.push_back(3);
    TLSBase::GenerateRandom32(st.client_random);
    m.insert(m.end(), st.client_random.begin(), st.client_random.end());
    // Only a client that knows the server's address can find its session:
    // address 0 is the server role's own key in the cache.
    st.context = ClientContext(st);
    st.offeredLength = st.serveraddr != 0 ? TLSsessID::LastSavedID(st.serveraddr, st.context, st.offeredID) : 0;
    if (st.offeredLength > TLSsessID::MaxIDLength) st.offeredLength = 0;
    m.push_back(static_cast<std::uint8_t>(st.offeredLength));
    m.insert(m.end(), st.offeredID.begin(), st.offeredID.begin() + st.offeredLength);

    st.offered.clear();
    const auto& wanted = st.opts->suites.empty() ? DefaultClientSuites(st.opts->unauthenticated) : st.opts->suites;
    // Suites without authentication or secrecy only for a caller that asked
    // for an unauthenticated session, whatever its list says.
    for (CipherSuite s : wanted)
        if (TLSCipherSuites::SuiteEnabled(s) && (st.opts->unauthenticated || !UnauthenticatedSuite(s)) &&
            std::find(st.offered.begin(), st.offered.end(), s) == st.offered.end())
            st.offered.push_back(s);
    if (st.offered.empty()) {
        Fail(st, 0, "no cipher suite to offer");
        return;
    }
    const std::size_t at = m.size();
    m.resize(at + 2);
    for (CipherSuite s : st.offered) {
        std::uint8_t c1, c2;
        TLSCipherSuites::CipherSuiteToCode(s, c1, c2);
        m.push_back(c1);
        m.push_back(c2);
    }
    TLSBase::Put2Bytes(m.data() + at, static_cast<std::uint32_t>(2 * st.offered.size()));
    m.push_back(1);
    m.push_back(0);

    // The extensions block, each length written by the writer when its field closes.
    TLSWire::Writer w;
    const std::size_t block = w.Open(2);
    bool fits = true;
    auto extension = [&w, &fits](std::uint16_t type, auto&& body) {
        w.U16(type);
        const std::size_t length = w.Open(2);
        body();
        fits = w.Close(length) && fits;
    };
    if (!serverdomain.empty() && serverdomain.size() <= 255) {
        st.sentServerName = true;
        extension(kExtServerName, [&] {
            const std::size_t list = w.Open(2);
            w.U8(0);  // host_name
            const std::size_t name = w.Open(2);
            w.Put(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(serverdomain.data()),
                                                serverdomain.size()));
            fits = w.Close(name) && w.Close(list) && fits;
        });
    }
    extension(kExtGroups, [&] {
        const std::size_t list = w.Open(2);
        for (ECgroup g : {ECgroup::secp256r1, ECgroup::secp384r1, ECgroup::secp521r1})
            w.U16(static_cast<std::uint16_t>(TLSECgroups::GroupCode(g)));
        fits = w.Close(list) && fits;
    });
    // RFC 4492 §5.1.2: uncompressed points only.
    extension(kExtPointFormats, [&] {
        const std::size_t list = w.Open(1);
        w.U8(0);
        fits = w.Close(list) && fits;
    });
    extension(kExtSignatures, [&] {
        const std::size_t list = w.Open(2);
        TLSSignatures::SigType p;
        for (bool more = TLSSignatures::FindFirstSig(p); more; more = TLSSignatures::FindNextSig(p)) {
            w.U8(static_cast<std::uint8_t>(p.hash));
            w.U8(static_cast<std::uint8_t>(p.sigalg));
        }
        fits = w.Close(list) && fits;
    });
    extension(kExtExtendedMaster, [] {});
    // RFC 5746 §3.4: an initial handshake signals secure renegotiation with
    // an empty renegotiated_connection.
    extension(kExtRenegotiationInfo, [&] { w.U8(0); });
    if (!w.Close(block) || !fits) {
        Fail(st, TLSAlerts::internal_error, "ClientHello extensions do not fit their lengths");
        return;
    }
    m.insert(m.end(), w.Data().begin(), w.Data().end());
    Log(st, "Sending client hello, " + std::to_string(m.size() - 4) + " bytes.");
    if (SendHandshake(st, kClientHello, m)) st.phase = Phase::ServerHello;
}

void ReceiveServerHello(State& st, std::span<const std::uint8_t> b) {
    TLSWire::Reader r(b);
    std::uint8_t major = 0, minor = 0;
    std::span<const std::uint8_t> random;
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
    if (!r.Prefixed8(idField) || idField.Left() > TLSsessID::MaxIDLength || !r.U16(code) || !r.U8(compression)) {
        Fail(st, TLSAlerts::decode_error, "ServerHello malformed");
        return;
    }
    const auto id = idField.Rest();
    const std::size_t L = id.size();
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
    if (r.Left() == 1) {
        Fail(st, TLSAlerts::decode_error, "ServerHello extensions malformed");
        return;
    }
    if (!r.Empty()) {
        TLSWire::Reader x;
        if (!r.Prefixed16(x) || !r.Empty()) {
            Fail(st, TLSAlerts::decode_error, "ServerHello extension length mismatch");
            return;
        }
        std::vector<std::uint16_t> seen;
        while (x.Left() >= 4) {
            std::uint16_t type = 0;
            TLSWire::Reader ext;
            x.U16(type);
            if (!x.Prefixed16(ext)) {
                Fail(st, TLSAlerts::decode_error, "ServerHello extension runs past the message");
                return;
            }
            const auto data = ext.Rest();
            const std::size_t len = data.size();
            if (std::find(seen.begin(), seen.end(), type) != seen.end()) {
                Fail(st, TLSAlerts::decode_error, "ServerHello carries extension " + std::to_string(type) + " twice");
                return;
            }
            seen.push_back(type);
            // RFC 5246 §7.4.1.4: a server answers only extensions the client
            // sent; anything else would change the protocol behind our back.
            if (type == kExtServerName && st.sentServerName) {
                if (len != 0) {
                    Fail(st, TLSAlerts::decode_error, "server_name acknowledgement is not empty");
                    return;
                }
            } else if (type == kExtPointFormats) {
                TLSWire::Reader list;
                if (!ext.Prefixed8(list) || !ext.Empty() || list.Empty()) {
                    Fail(st, TLSAlerts::decode_error, "ec_point_formats malformed");
                    return;
                }
                const auto formats = list.Rest();
                if (std::find(formats.begin(), formats.end(), 0) == formats.end()) {
                    Fail(st, TLSAlerts::illegal_parameter, "server does not take uncompressed points");
                    return;
                }
            } else if (type == kExtExtendedMaster) {
                if (len != 0) {
                    Fail(st, TLSAlerts::decode_error, "extended_master_secret is not empty");
                    return;
                }
                st.peerExtendedMaster = true;
            } else if (type == kExtRenegotiationInfo) {
                // RFC 5746 §3.4: an initial handshake carries an empty field.
                if (len != 1 || data[0] != 0) {
                    Fail(st, TLSAlerts::handshake_failure, "renegotiation_info of the server is not empty");
                    return;
                }
            } else {
                Log(st, "unexpected extension " + std::to_string(type));
                Fail(st, kUnsupportedExtension,
                     "Server sent extension " + std::to_string(type) + ", which this client did not offer");
                return;
            }
        }
        if (!x.Empty()) {
            std::string m = "unexpected extension data ";
            TLSBase::AppendHexString(x.Rest(), 0, x.Left(), true, m);
            Log(st, m);
            Fail(st, TLSAlerts::decode_error, "ServerHello extensions malformed");
            return;
        }
    }
    // An empty ID never resumes (it means "not resumable").
    if (L != 0 && L == st.offeredLength && std::equal(id.begin(), id.end(), st.offeredID.begin())) {
        CipherSuite cached = CipherSuite::TLS_NULL_WITH_NULL_NULL;
        bool cachedEMS = false;
        if (!TLSsessID::RestoreSession(st.serveraddr, st.context, id, cached, st.master, cachedEMS)) {
            Fail(st, TLSAlerts::handshake_failure, "Server resumes a session this client no longer holds");
            return;
        }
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
        st.bornagain = true;
    }
    st.extendedMaster = st.peerExtendedMaster;
    st.sessID.fill(0);
    std::copy(id.begin(), id.end(), st.sessID.begin());
    st.sessIDlength = static_cast<std::uint32_t>(L);
    st.suite = cs;
    Log(st, "ciphersuite = " + std::string(TLSCipherSuites::NameOfSuite(cs)));
    if (st.bornagain) {
        Log(st, "resuming the cached session");
        GenerateKeyBlock(st);
        st.phase = Phase::ChangeCipherSpec;
    } else if (TLSKeyExchange::IsAnonymousKX(ChosenKX(st))) {
        st.phase = Phase::ServerKeyExchange;
    } else {
        st.phase = Phase::Certificate;
    }
}

void ReceiveServerCertificate(State& st, std::span<const std::uint8_t> body) {
    TLSCertificates::VerifyOptions vo;
    vo.trust = &st.opts->trust;
    vo.servername = st.servername;
    vo.address = st.serveraddr;
    vo.keyUsageNeeded = ChosenKX(st) == KX::RSA ? TLSCertificates::KeyUsageKeyEncipherment
                                                : TLSCertificates::KeyUsageDigitalSignature;
    vo.now = st.opts->verifyTime;
    vo.unauthenticated = st.opts->unauthenticated;
    const TLSCertificates::CheckResult r = TLSCertificates::AcceptCertificates(st.logID, body, 0, st.serverkey, vo);
    if (!r.ok) {
        Log(st, "Failed to get server certificate");
        Fail(st, r.alert, r.reason);
        return;
    }
    Log(st, r.reason);
    st.phase = TLSCipherSuites::ServerKeyExchangeNeeded(st.suite) ? Phase::ServerKeyExchange : Phase::ServerHelloDone;
}

void ReceiveServerKeyExchange(State& st, std::span<const std::uint8_t> body) {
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
    if (kx == KX::DHE_RSA || kx == KX::ECDHE_RSA) {
        TLSWire::Reader r(body.subspan(offset));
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
        sig.hash = static_cast<HashAlgs::HashAlgorithm>(hash);
        sig.sigalg = static_cast<TLSSignatures::SignatureAlgorithm>(sigalg);
        bool valid = false;
        if (TLSSignatures::SupportedSigType(sig)) {
            Bytes signedData(st.client_random.begin(), st.client_random.end());
            signedData.insert(signedData.end(), st.server_random.begin(), st.server_random.end());
            signedData.insert(signedData.end(), params.begin(), params.end());
            std::uint8_t digest[HashAlgs::MaxHashLength];
            const std::size_t n = HashAlgs::HashData(sig.hash, signedData, digest);
            valid = TLSSignatures::SignatureValid(sig, std::span<const std::uint8_t>(digest, n), st.serverkey,
                                                  signature.Rest(), st.logID);
        }
        if (!valid) {
            Fail(st, TLSAlerts::decrypt_error, "Received server key, signature not valid");
            return;
        }
        Log(st, "Received server key, signature valid");
    } else if (offset != body.size()) {
        Fail(st, TLSAlerts::decode_error, "ServerKeyExchange has bytes after its parameters");
        return;
    }
    st.out->group = st.curvegroup;
    Log(st, "Leaving ReceiveServerKeyExchange");
    st.phase = Phase::ServerHelloDone;
}

bool SendClientKey(State& st) {
    Bytes m = NewMessage();
    const KX kx = ChosenKX(st);
    switch (kx) {
        case KX::RSA: {
            st.premaster = TLSRSA::MakePreMasterSecret(3, 3);
            const Bytes enc = TLSRSA::PKCS1Encrypt(st.serverkey, st.premaster);
            if (enc.empty()) {
                Fail(st, TLSAlerts::internal_error, "cannot encrypt the pre-master secret with the server's key");
                return false;
            }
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
            m.push_back(static_cast<std::uint8_t>(st.dhYc.size()));
            m.insert(m.end(), st.dhYc.begin(), st.dhYc.end());
            break;
        default:
            Fail(st, TLSAlerts::internal_error, "no key exchange for this cipher suite");
            return false;
    }
    st.dhYc.clear();
    if (st.premaster.empty()) {
        Fail(st, TLSAlerts::internal_error, "no pre-master secret");
        return false;
    }
    if (!SendHandshake(st, kClientKeyExchange, m)) return false;
    ComputeKeys(st);
    GenerateKeyBlock(st);
    return true;
}

// RFC 5246 §7.4.4: certificate_types, supported_signature_algorithms and
// certificate_authorities, each a vector that must fill the message.
bool CertificateRequestWellFormed(std::span<const std::uint8_t> b) {
    TLSWire::Reader r(b), types, sigs, cas;
    if (!r.Prefixed8(types) || types.Empty() || !r.Prefixed16(sigs) || sigs.Empty() || sigs.Left() % 2 != 0 ||
        !r.Prefixed16(cas) || !r.Empty())
        return false;
    while (!cas.Empty()) {
        TLSWire::Reader name;
        if (!cas.Prefixed16(name) || name.Empty()) return false;
    }
    return true;
}

// This client has no certificate: an optional request is answered with an
// empty list (RFC 5246 §7.4.6); a server that insists ends the handshake.
void ReceiveCertificateRequest(State& st, std::span<const std::uint8_t> body) {
    if (!CertificateRequestWellFormed(body)) {
        Fail(st, TLSAlerts::decode_error, "CertificateRequest malformed");
        return;
    }
    Log(st, "Server asks for a client certificate; this client sends none");
    st.certRequested = true;
}

void ReceiveServerHelloDone(State& st, std::span<const std::uint8_t> body) {
    if (!body.empty()) {
        Fail(st, TLSAlerts::decode_error, "ServerHelloDone is not empty");
        return;
    }
    Log(st, "Have received Server HelloDone");
    FlightCork cork(st.sock);
    if (st.certRequested) {
        Bytes empty = NewMessage(3);
        empty.insert(empty.end(), {0, 0, 0});
        if (!SendHandshake(st, kCertificate, empty)) return;
    }
    if (SendClientKey(st) && SendChangeCipherSpec(st) && SendFinished(st)) st.phase = Phase::ChangeCipherSpec;
}

// ---------------------------------------------------------------- server

// Each ClientHello extension parser reads its data strictly: a length that
// disagrees with the data, bytes left over, an empty list where the RFC asks
// for at least one entry all end the handshake with the alert returned (0
// when the data is sound), the reason in why.

// server_name (RFC 6066 §3): a non-empty list of (type, name), at most one
// host_name; the host name chooses the domain.
std::uint8_t Extension0(State& st, TLSWire::Reader d, std::string& why) {
    TLSWire::Reader list;
    if (!d.Prefixed16(list) || !d.Empty() || list.Empty()) {
        why = "Client hello failure: malformed server_name";
        return TLSAlerts::decode_error;
    }
    bool haveHostName = false;
    while (!list.Empty()) {
        std::uint8_t type = 0;
        TLSWire::Reader nameField;
        if (!list.U8(type) || !list.Prefixed16(nameField)) {
            why = "Client hello failure: malformed server_name";
            return TLSAlerts::decode_error;
        }
        // RFC 6066 §3: other name types may be defined later; they are skipped.
        if (type != 0) continue;
        if (haveHostName) {
            why = "Client hello failure: server_name holds two host names";
            return TLSAlerts::decode_error;
        }
        haveHostName = true;
        const auto name = nameField.Rest();
        if (name.empty()) {
            st.domain = nullptr;
            if (!gBlankDomainLegal) {
                Log(st, "Error: empty server_name");
                why = "Client hello failure: malformed server_name";
                return TLSAlerts::decode_error;
            }
            continue;
        }
        // A host name is text: NUL or a control byte in it is no name at all
        // (and must never reach a log or a domain look-up).
        if (std::any_of(name.begin(), name.end(), [](std::uint8_t c) { return c < 0x20 || c == 0x7F; })) {
            why = "Client hello failure: server_name holds a control character";
            return TLSAlerts::decode_error;
        }
        if (name.size() > 255) continue;
        const bool printable = std::all_of(name.begin(), name.end(), [](std::uint8_t c) { return c > 0x20 && c < 0x7F; });
        st.servername = printable ? std::string(name.begin(), name.end()) : std::string();
        st.domain = printable ? Domains::NameToDomain(st.servername) : nullptr;
    }
    return 0;
}

// A list of 2-byte codes that must fill the extension: non-empty, even.
bool CodeList(TLSWire::Reader d, std::vector<std::uint16_t>& codes) {
    TLSWire::Reader list;
    if (!d.Prefixed16(list) || !d.Empty() || list.Empty() || list.Left() % 2 != 0) return false;
    std::uint16_t c = 0;
    while (list.U16(c)) codes.push_back(c);
    return true;
}

// supported_groups (RFC 8422 §5.1.1, RFC 7919).
std::uint8_t Extension10(State& st, TLSWire::Reader d, std::string& why) {
    std::vector<std::uint16_t> codes;
    if (!CodeList(d, codes)) {
        why = "Client hello failure: malformed supported_groups";
        return TLSAlerts::decode_error;
    }
    st.clientGroupsSent = true;
    std::string m = "proposed EC groups";
    ECgroup chosen = ECgroup::nogroup;
    for (const std::uint16_t code : codes) {
        if (code >= 256 && code <= 511) st.clientFFDHE = true;
        const ECgroup g = TLSECgroups::CodeToGroup(code);
        m += ' ';
        if (g == ECgroup::nogroup) m += std::to_string(code);
        else TLSECgroups::AppendGroupName(g, m);
        if (chosen == ECgroup::nogroup && TLSECgroups::SupportedGroup(g)) chosen = g;
    }
    Log(st, m);
    st.curvegroup = chosen;
    if (chosen == ECgroup::nogroup) {
        Log(st, "no EC group agreed");
    } else {
        std::string a = "EC group ";
        TLSECgroups::AppendGroupName(chosen, a);
        Log(st, a + " accepted");
    }
    return 0;
}

// ec_point_formats (RFC 8422 §5.1.2): a non-empty list that must hold the
// uncompressed form.
std::uint8_t Extension11(State& st, TLSWire::Reader d, std::string& why) {
    TLSWire::Reader list;
    if (!d.Prefixed8(list) || !d.Empty() || list.Empty()) {
        why = "Client hello failure: malformed ec_point_formats";
        return TLSAlerts::decode_error;
    }
    const auto formats = list.Rest();
    if (std::find(formats.begin(), formats.end(), 0) == formats.end()) {
        why = "Client hello failure: ec_point_formats without the uncompressed form";
        return TLSAlerts::illegal_parameter;
    }
    st.clientPointFormats = true;
    return 0;
}

// signature_algorithms (RFC 5246 §7.4.1.4.1).
std::uint8_t Extension13(State& st, TLSWire::Reader d, std::string& why) {
    std::vector<std::uint16_t> pairs;
    if (!CodeList(d, pairs)) {
        why = "Client hello failure: malformed signature_algorithms";
        return TLSAlerts::decode_error;
    }
    st.clientSigAlgsSent = true;
    for (const std::uint16_t p : pairs) {
        TLSSignatures::SigType s;
        s.hash = static_cast<HashAlgs::HashAlgorithm>(p >> 8);
        s.sigalg = static_cast<TLSSignatures::SignatureAlgorithm>(p & 0xFF);
        if (TLSSignatures::SupportedSigType(s)) {
            st.sig = s;
            st.sigAgreed = true;
            std::string m = "chose signature algorithm ";
            TLSSignatures::AppendSigName(s, m);
            Log(st, m);
            return 0;
        }
    }
    Log(st, "no signature algorithm of the client's is one this server signs with");
    return 0;
}

// extended_master_secret (RFC 7627 §5.1): empty.
std::uint8_t Extension23(State& st, TLSWire::Reader d, std::string& why) {
    if (!d.Empty()) {
        why = "Client hello failure: extended_master_secret is not empty";
        return TLSAlerts::decode_error;
    }
    st.peerExtendedMaster = true;
    return 0;
}

// renegotiation_info (RFC 5746 §3.6): an initial handshake carries an empty
// renegotiated_connection.
std::uint8_t ExtensionFF01(State& st, TLSWire::Reader d, std::string& why) {
    TLSWire::Reader field;
    if (!d.Prefixed8(field) || !d.Empty()) {
        why = "Client hello failure: malformed renegotiation_info";
        return TLSAlerts::decode_error;
    }
    if (!field.Empty()) {
        why = "Client hello failure: renegotiation_info is not empty";
        return TLSAlerts::handshake_failure;
    }
    st.secureRenegotiation = true;
    return 0;
}

// The ClientHello extensions this server reads; others are skipped.
struct ClientExtension {
    std::uint16_t type;
    std::uint8_t (*parse)(State&, TLSWire::Reader, std::string&);
};
constexpr ClientExtension kClientExtensions[] = {
    {kExtServerName, Extension0},       {kExtGroups, Extension10},          {kExtPointFormats, Extension11},
    {kExtSignatures, Extension13},      {kExtExtendedMaster, Extension23},  {kExtRenegotiationInfo, ExtensionFF01},
};

// RFC 5246 §7.4.1.2: the extensions fill the rest of the ClientHello
// exactly, each within its length, none twice. 0 when they do, else the
// alert to send, with the reason in why.
std::uint8_t ParseHandshakeExtensions(State& st, std::span<const std::uint8_t> e, std::string& why) {
    TLSWire::Reader all(e);
    if (e.size() < 2) {
        Log(st, "Error: extension less than 2 bytes long");
        why = "Client hello failure: bytes after the compression methods";
        return TLSAlerts::decode_error;
    }
    TLSWire::Reader x;
    if (!all.Prefixed16(x) || !all.Empty()) {
        const std::size_t L = TLSBase::BEeval(e.data());
        Log(st, "Error: extension length mismatch, L = " + std::to_string(L) + ", bytes left = " +
                    std::to_string(e.size() - 2));
        why = "Client hello failure: extensions length disagrees with the message";
        return TLSAlerts::decode_error;
    }
    std::vector<std::uint16_t> seen;
    while (x.Left() >= 4) {
        std::uint16_t type = 0;
        TLSWire::Reader d;
        x.U16(type);
        if (!x.Prefixed16(d)) {
            Log(st, "length error in ClientHello extension");
            why = "Client hello failure: extension " + std::to_string(type) + " runs past the message";
            return TLSAlerts::decode_error;
        }
        if (std::find(seen.begin(), seen.end(), type) != seen.end()) {
            why = "Client hello failure: extension " + std::to_string(type) + " appears twice";
            return TLSAlerts::decode_error;
        }
        seen.push_back(type);
        for (const ClientExtension& ce : kClientExtensions) {
            if (ce.type != type) continue;
            if (const std::uint8_t alert = ce.parse(st, d, why); alert != 0) return alert;
        }
    }
    if (!x.Empty()) {
        std::string m = "Extra bytes after ClientHello ";
        TLSBase::AppendHexString(x.Rest(), 0, x.Left(), true, m);
        Log(st, m);
        why = "Client hello failure: bytes after the extensions";
        return TLSAlerts::decode_error;
    }
    return 0;
}

std::string DomainText(const State& st) {
    const std::string n = Domains::NameOfDomain(st.domain);
    return n.empty() ? std::string("(default)") : n;
}

bool HandleClientHello(State& st, std::span<const std::uint8_t> b) {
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
        if (const std::uint8_t alert = ParseHandshakeExtensions(st, extensions, why); alert != 0) {
            Fail(st, alert, why);
            return false;
        }
    }
    st.out->servername = st.servername;
    st.out->domain = st.domain;
    if (!st.domain && !gBlankDomainLegal) {
        Fail(st, TLSAlerts::unrecognized_name, "Client hello failure: no valid domain name");
        return false;
    }
    // RFC 4492 §4: a client that sends no supported_groups leaves the curve
    // to the server.
    if (!st.clientGroupsSent) st.curvegroup = ECgroup::secp256r1;
    // The chain now, resumption or not: it is part of the session's context.
    if (!TLSCertificates::AssembleCertificateChain(st.domain, st.certMessage, st.logID)) st.certMessage.clear();
    st.context = ServerContext(st);

    // Session resumption.
    std::string text;
    if (L >= 1) {
        text = "Want sessID ";
        TLSsessID::AppendSessID(id, text);
        text += ", length " + std::to_string(L);
        CipherSuite cached = CipherSuite::TLS_NULL_WITH_NULL_NULL;
        bool cachedEMS = false;
        // RFC 5246 §7.4.1.2: the client must still offer the session's suite.
        // RFC 7627 §5.3: a session without the extended master secret is not
        // resumed by a client that offers it (a full handshake follows).
        if (TLSsessID::RestoreSession(0, st.context, id, cached, st.master, cachedEMS) && offers(cached) &&
            Allowed(st, cached) && !(st.peerExtendedMaster && !cachedEMS)) {
            if (cachedEMS && !st.peerExtendedMaster) {
                platform::SecureWipe(st.master.data(), st.master.size());
                Fail(st, TLSAlerts::handshake_failure,
                     "Client hello failure: resumption without the extended master secret the session was made with");
                return false;
            }
            st.sessID.fill(0);
            std::copy(id.begin(), id.end(), st.sessID.begin());
            st.sessIDlength = static_cast<std::uint32_t>(L);
            st.suite = cached;
            st.bornagain = true;
            st.extendedMaster = cachedEMS;
            text += " - accepted";
        } else {
            platform::SecureWipe(st.master.data(), st.master.size());
            text += " - rejected";
        }
    } else {
        text = "No sessID requested";
    }
    Log(st, text);

    if (!st.bornagain) {
        // The server's own order of strength decides among what the client
        // offers; an elliptic suite only with a curve both sides have.
        std::array<CipherSuite, TLSCipherSuites::SuiteCount> order{};
        const std::size_t n = TLSCipherSuites::PreferenceOrder(order);
        bool curveMissing = false, signatureMissing = false, ffdheMissing = false;
        for (std::size_t i = 0; i < n && st.suite == CipherSuite::TLS_NULL_WITH_NULL_NULL; ++i) {
            const CipherSuite s = order[i];
            if (!offers(s) || !ServerAccepts(st, s)) continue;
            const KX kx = TLSCipherSuites::ChosenKX(s);
            if (TLSKeyExchange::IsEllipticKX(kx) && st.curvegroup == ECgroup::nogroup) {
                curveMissing = true;
                continue;
            }
            // RFC 5246 §7.4.1.4.1: a client that lists its pairs accepts a
            // signature made with one of them only; SHA-1 is the default
            // only for a client that lists none.
            if ((kx == KX::DHE_RSA || kx == KX::ECDHE_RSA) && st.clientSigAlgsSent && !st.sigAgreed) {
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
        }
        if (st.suite == CipherSuite::TLS_NULL_WITH_NULL_NULL && ffdheMissing) {
            Fail(st, kInsufficientSecurity, "Client hello failure: none of the client's finite-field groups is ours");
            return false;
        }
        if (st.suite == CipherSuite::TLS_NULL_WITH_NULL_NULL) {
            Fail(st, TLSAlerts::handshake_failure,
                 curveMissing       ? "Client hello failure: no valid elliptic curve"
                 : signatureMissing ? "Client hello failure: no signature algorithm in common for the key exchange"
                                    : "ERROR: no ciphersuite was agreed");
            return false;
        }
        st.extendedMaster = st.peerExtendedMaster;
    }
    if (TLSKeyExchange::IsEllipticKX(ChosenKX(st))) st.out->group = st.curvegroup;
    if (!st.bornagain && !TLSKeyExchange::IsAnonymousKX(ChosenKX(st))) {
        if (st.certMessage.empty()) {
            Fail(st, TLSAlerts::internal_error, "No certificate chain for domain " + DomainText(st) + ": handshake abandoned");
            return false;
        }
        st.privkey = TLSCertificates::GetPrivateKey(st.domain, st.logID);
        if (!st.privkey) {
            Fail(st, TLSAlerts::internal_error, "No private key for domain " + DomainText(st) + ": handshake abandoned");
            return false;
        }
    }
    return true;
}

bool SendServerKeyExchange(State& st) {
    const KX kx = ChosenKX(st);
    Bytes params;
    bool ok;
    if (TLSKeyExchange::IsEllipticKX(kx))
        ok = TLSECgroups::ECDHSrv(st.logID, st.curvegroup, params, st.server_private);
    else
        ok = TLSDiffieHellman::DHSrv(st.logID, params, st.server_private);
    if (!ok) {
        Fail(st, TLSAlerts::internal_error, "cannot make the key exchange parameters");
        return false;
    }
    Bytes m = NewMessage();
    m.insert(m.end(), params.begin(), params.end());
    if (kx == KX::DHE_RSA || kx == KX::ECDHE_RSA) {
        Bytes signedData(st.client_random.begin(), st.client_random.end());
        signedData.insert(signedData.end(), st.server_random.begin(), st.server_random.end());
        signedData.insert(signedData.end(), params.begin(), params.end());
        std::uint8_t digest[HashAlgs::MaxHashLength];
        const std::size_t n = HashAlgs::HashData(st.sig.hash, signedData, digest);
        const Bytes signature = TLSSignatures::Sign(st.sig, std::span<const std::uint8_t>(digest, n), *st.privkey);
        if (signature.empty()) {
            Fail(st, TLSAlerts::internal_error, "cannot sign the key exchange parameters");
            return false;
        }
        m.push_back(static_cast<std::uint8_t>(st.sig.hash));
        m.push_back(static_cast<std::uint8_t>(st.sig.sigalg));
        m.push_back(static_cast<std::uint8_t>(signature.size() >> 8));
        m.push_back(static_cast<std::uint8_t>(signature.size()));
        m.insert(m.end(), signature.begin(), signature.end());
    }
    return SendHandshake(st, kServerKeyExchange, m);
}

bool SendServerHello(State& st) {
    TLSBase::GenerateRandom32(st.server_random);
    if (!st.bornagain) TLSsessID::GenerateSessionID(st.sessID, st.sessIDlength);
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
    // RFC 5246 §7.4.1.4: only answers to extensions the client sent.
    static constexpr std::uint8_t kServerName[] = {0x00, 0x00, 0x00, 0x00};
    static constexpr std::uint8_t kPointFormats[] = {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00};
    static constexpr std::uint8_t kExtendedMaster[] = {0x00, 0x17, 0x00, 0x00};
    static constexpr std::uint8_t kRenegotiationInfo[] = {0xFF, 0x01, 0x00, 0x01, 0x00};
    Bytes ext;
    ext.reserve(32);
    auto add = [&ext](std::span<const std::uint8_t> e) { ext.insert(ext.end(), e.begin(), e.end()); };
    if (!st.bornagain && st.domain) add(kServerName);
    // RFC 4492 §5.2: an elliptic suite answers the client's point formats.
    if (st.clientPointFormats && TLSKeyExchange::IsEllipticKX(ChosenKX(st))) add(kPointFormats);
    if (st.extendedMaster) add(kExtendedMaster);
    if (st.secureRenegotiation) add(kRenegotiationInfo);
    if (!ext.empty()) {
        m.push_back(static_cast<std::uint8_t>(ext.size() >> 8));
        m.push_back(static_cast<std::uint8_t>(ext.size()));
        m.insert(m.end(), ext.begin(), ext.end());
    }
    Log(st, "ciphersuite = " + std::string(TLSCipherSuites::NameOfSuite(st.suite)));
    if (st.bornagain) GenerateKeyBlock(st);
    return SendHandshake(st, kServerHello, m);
}

void ServerFlight(State& st) {
    FlightCork cork(st.sock);
    if (!SendServerHello(st)) {
        Log(st, "Failed to send server hello");
        return;
    }
    if (st.bornagain) {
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

void HandleClientKeyExchange(State& st, std::span<const std::uint8_t> b) {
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
            st.premaster = TLSRSA::DecryptPreMasterSecret(*st.privkey, value, st.clientMajor, st.clientMinor);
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

// ---------------------------------------------------------------- dispatch

bool Expected(const State& st, std::uint8_t type) {
    switch (st.phase) {
        case Phase::ClientHello: return st.IsServer && type == kClientHello;
        case Phase::ServerHello: return !st.IsServer && type == kServerHello;
        case Phase::Certificate: return !st.IsServer && type == kCertificate;
        case Phase::ServerKeyExchange: return !st.IsServer && type == kServerKeyExchange;
        case Phase::ServerHelloDone: return !st.IsServer && type == kServerHelloDone;
        case Phase::ClientKeyExchange: return st.IsServer && type == kClientKeyExchange;
        case Phase::Finished: return type == kFinished;
        default: return false;
    }
}

bool KnownType(std::uint8_t t) {
    switch (t) {
        case kHelloRequest: case kClientHello: case kServerHello: case kCertificate: case kServerKeyExchange:
        case kCertificateRequest: case kServerHelloDone: case kCertificateVerify: case kClientKeyExchange:
        case kFinished:
            return true;
        default:
            return false;
    }
}

void ProcessMessage(State& st, std::span<const std::uint8_t> whole) {
    const std::uint8_t type = whole[0];
    const auto body = whole.subspan(4);
    if (type == kHelloRequest && !st.IsServer) {
        // RFC 5246 §7.4.1.1: ignored while a handshake is under way.
        if (!body.empty()) {
            Fail(st, TLSAlerts::decode_error, "HelloRequest is not empty");
            return;
        }
        TLSBase::NYI(st.logID, "Hello request");
        return;
    }
    // RFC 5246 §7.4.4: after the server's key exchange, once, and never
    // from an anonymous server.
    if (!st.IsServer && type == kCertificateRequest && st.phase == Phase::ServerHelloDone && !st.certRequested &&
        !TLSKeyExchange::IsAnonymousKX(ChosenKX(st))) {
        AddToTranscript(st, whole);
        ReceiveCertificateRequest(st, body);
        return;
    }
    if (!Expected(st, type)) {
        if (!KnownType(type)) {
            Log(st, "Unhandled handshake type " + std::to_string(type));
            Fail(st, TLSAlerts::unexpected_message, "handshake message of unknown type " + std::to_string(type));
        } else {
            Fail(st, TLSAlerts::unexpected_message, "handshake message type " + std::to_string(type) + " out of order");
        }
        return;
    }
    if (type == kFinished) {
        ReceiveFinished(st, whole, body);
        return;
    }
    AddToTranscript(st, whole);
    switch (type) {
        case kClientHello:
            if (HandleClientHello(st, body)) ServerFlight(st);
            break;
        case kServerHello: ReceiveServerHello(st, body); break;
        case kCertificate: ReceiveServerCertificate(st, body); break;
        case kServerKeyExchange: ReceiveServerKeyExchange(st, body); break;
        case kServerHelloDone: ReceiveServerHelloDone(st, body); break;
        case kClientKeyExchange: HandleClientKeyExchange(st, body); break;
        default: break;
    }
}

// One record per call.
void ReceivePartnerHandshake(State& st) {
    TLSRecord::TextType rec;
    bool lost = false;
    const TLSRecord::RLState& rl = *st.rlstate;
    if (!TLSRecord::GetFragment(rl, st.logID, rec, lost)) {
        st.ConnectionLost = lost;
        if (auto a = TLSRecord::SentAlert(rl)) st.out->alertSent = *a;
        st.failed = true;
        Log(st, "ReceivePartnerHandshake: GetFragment failed");
        if (st.out->failure.empty())
            st.out->failure = lost ? "connection lost during the handshake" : "record could not be received";
        TLSRecord::DiscardFragment(rl, rec);
        return;
    }
    const auto data = rec.Data();
    if (data.empty()) {
        if (++st.emptyInARow > kMaxIdleRecords) {
            Fail(st, TLSAlerts::unexpected_message,
                 "more than " + std::to_string(kMaxIdleRecords) + " empty records in a row during the handshake");
            TLSRecord::DiscardFragment(rl, rec);
            return;
        }
    } else {
        st.emptyInARow = 0;
    }
    if (rec.contenttype != TLSRecord::AlertType) st.warningsInARow = 0;
    switch (rec.contenttype) {
        case TLSRecord::ChangeCipherSpecType:
            // RFC 5246 §7.1: only between handshake messages, when expected.
            if (st.phase != Phase::ChangeCipherSpec || !st.hsbuf.empty() || data.size() != 1 || data[0] != 1) {
                Fail(st, TLSAlerts::unexpected_message, "ChangeCipherSpec out of order");
                break;
            }
            if (ChangeCipherSpec(st, true)) st.phase = Phase::Finished;
            break;
        case TLSRecord::AlertType: {
            if (data.size() >= 2) st.out->alertReceived = data[1];
            bool done = false;
            const bool warning = TLSAlerts::LogAlert(st.logID, rl, rec, done, lost);
            if (!warning || done || lost) {
                st.failed = true;
                st.ConnectionLost = lost;
                if (!st.IsServer && st.phase == Phase::ServerHello && data.size() >= 2 &&
                    data[1] == TLSAlerts::handshake_failure && st.out->failure.empty()) {
                    // The usual reason at this point: nothing offered suits the
                    // server. Saying what was offered lets the user compare.
                    std::string m = "the server refused the hello (handshake_failure): no cipher suite or key type "
                                    "in common; offered:";
                    for (CipherSuite s : st.offered) {
                        m += ' ';
                        m += TLSCipherSuites::NameOfSuite(s);
                    }
                    Log(st, m);
                    st.out->failure = m;
                }
                if (st.out->failure.empty()) st.out->failure = "the peer sent an alert";
            } else if (++st.warningsInARow > kMaxIdleRecords) {
                Fail(st, TLSAlerts::unexpected_message,
                     "more than " + std::to_string(kMaxIdleRecords) + " warning alerts in a row during the handshake");
            }
            break;
        }
        case TLSRecord::HandshakeType: {
            if (data.empty() || st.hsbuf.size() + data.size() > kMaxMessage + 4) {
                Fail(st, data.empty() ? TLSAlerts::unexpected_message : TLSAlerts::decode_error,
                     data.empty() ? "empty handshake record" : "handshake message too long");
                break;
            }
            st.hsbuf.insert(st.hsbuf.end(), data.begin(), data.end());
            // A record may carry several messages and a message may span records.
            std::size_t used = 0;
            while (!st.failed && st.hsbuf.size() - used >= 4) {
                std::size_t p = used + 1;
                const std::uint32_t len = TLSBase::Get3Bytes(st.hsbuf, p);
                if (len > kMaxMessage) {
                    Fail(st, TLSAlerts::decode_error, "handshake message too long");
                    break;
                }
                if (st.hsbuf.size() - used < 4 + len) break;
                if (st.phase == Phase::Done) {
                    Fail(st, TLSAlerts::unexpected_message, "handshake message after Finished");
                    break;
                }
                const Bytes msg(st.hsbuf.begin() + static_cast<std::ptrdiff_t>(used),
                                st.hsbuf.begin() + static_cast<std::ptrdiff_t>(used + 4 + len));
                used += 4 + len;
                ProcessMessage(st, msg);
            }
            st.hsbuf.erase(st.hsbuf.begin(), st.hsbuf.begin() + static_cast<std::ptrdiff_t>(used));
            if (!st.failed && st.phase == Phase::Done && !st.hsbuf.empty())
                Fail(st, TLSAlerts::unexpected_message, "handshake data after Finished");
            break;
        }
        case TLSRecord::ApplicationDataType:
            Fail(st, TLSAlerts::unexpected_message, "application data before the handshake was complete");
            break;
        default:
            Log(st, "Received record, type " + std::to_string(rec.contenttype) + ", is not a handshake record");
            Fail(st, TLSAlerts::unexpected_message, "record of unexpected type");
            break;
    }
    TLSRecord::DiscardFragment(rl, rec);
}

}  // namespace

TLSsessID::Context ClientCacheContext(std::uint32_t serveraddr, std::uint16_t port, std::string_view servername,
                                      const Options& options) {
    HashAlgs::HashCtx h = HashAlgs::HashInit(HashAlgs::HashAlgorithm::sha2_256);
    HashText(h, "client");
    const std::uint8_t addr[4] = {static_cast<std::uint8_t>(serveraddr), static_cast<std::uint8_t>(serveraddr >> 8),
                                  static_cast<std::uint8_t>(serveraddr >> 16), static_cast<std::uint8_t>(serveraddr >> 24)};
    HashField(h, addr);
    const std::uint8_t p[2] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    HashField(h, p);
    HashText(h, LowerName(servername));
    HashText(h, options.unauthenticated ? "unauthenticated" : "authenticated");
    HashText(h, "pinned");
    for (const auto& c : options.trust.pinned) HashField(h, c);
    HashText(h, "authorities");
    for (const auto& c : options.trust.authorities) HashField(h, c);
    TLSsessID::Context out{};
    HashAlgs::HashFinal(h, out);
    return out;
}

bool UnauthenticatedSuite(CipherSuite s) {
    const auto& p = TLSCipherSuites::Properties(s);
    return TLSKeyExchange::IsAnonymousKX(p.keyx) || p.cipher == TLSCrypt::BulkCipherAlgorithm::nocipher;
}

std::vector<CipherSuite> DefaultClientSuites(bool unauthenticated) {
    std::array<CipherSuite, TLSCipherSuites::SuiteCount> all{};
    const std::size_t n = TLSCipherSuites::PreferenceOrder(all);
    std::vector<CipherSuite> out;
    // RC4 only when a caller names it (RFC 7465).
    for (std::size_t i = 0; i < n; ++i)
        if ((unauthenticated || !UnauthenticatedSuite(all[i])) && !TLSCipherSuites::IsRC4(all[i])) out.push_back(all[i]);
    return out;
}

void SetINIname(std::string_view name) { TLSCertificates::SetINIname(name); }

void SetBlankDomainLegal() { gBlankDomainLegal = true; }
bool BlankDomainLegal() { return gBlankDomainLegal; }
void ResetServerSettings() { gBlankDomainLegal = false; }

bool DoHandshake(int S, bool as_server, std::uint32_t serveraddr, std::string_view serverdomain,
                 const TLSRecord::RLState& rlstate, std::span<std::uint8_t>, TransLog::LogRef logID,
                 bool& ConnectionLost, const Options& options, Outcome* outcome) {
    ConnectionLost = false;
    Outcome local;
    Outcome& out = outcome != nullptr ? *outcome : local;
    out = Outcome();
    State st;
    st.IsServer = as_server;
    st.sock = S;
    st.logID = logID;
    st.rlstate = &rlstate;
    st.opts = &options;
    st.out = &out;
    st.transcript = HashAlgs::HashInit(HashAlgs::HashAlgorithm::sha2_256);
    if (!rlstate) {
        Log(st, "DoHandshake: no record layer");
        return false;
    }
    if (as_server) {
        st.serveraddr = 0;
        st.phase = Phase::ClientHello;
    } else {
        st.serveraddr = serveraddr;
        st.servername = std::string(serverdomain);
        SendClientHello(st, serverdomain);
    }
    while (!st.failed && st.phase != Phase::Done) ReceivePartnerHandshake(st);

    RSAKeys::DiscardKey(st.serverkey);
    st.privkey.reset();
    Log(st, "ciphersuite = " + std::string(TLSCipherSuites::NameOfSuite(st.suite)));
    const bool success = !st.failed && st.phase == Phase::Done;
    if (success) {
        if (st.extendedMaster) Log(st, "extended master secret in use (RFC 7627)");
        Log(st, "Successful end of handshaking");
    } else if (st.bornagain && !as_server) {
        // Only the client drops a session whose resumption failed: on the
        // server anyone who saw an ID could evict it by failing on purpose.
        TLSsessID::DeleteSessID(st.serveraddr, std::span<const std::uint8_t>(st.sessID.data(), st.sessIDlength));
    }
    platform::SecureWipe(std::span<std::uint8_t>(st.server_private));
    ConnectionLost = st.ConnectionLost;
    out.resumed = st.bornagain;
    out.suite = st.suite;
    if (success && !st.bornagain && st.sessIDlength != 0 && (as_server || st.serveraddr != 0)) {
        TLSsessID::SaveSessionParams(st.serveraddr, st.context,
                                     std::span<const std::uint8_t>(st.sessID.data(), st.sessIDlength), st.suite,
                                     st.master, st.extendedMaster);
        std::string m = "saved session with ID ";
        TLSsessID::AppendSessID(std::span<const std::uint8_t>(st.sessID.data(), st.sessIDlength), m);
        Log(st, m);
    }
    platform::SecureWipe(std::span<std::uint8_t>(st.keyblock));
    return success;
}

}  // namespace TLSHandshake
