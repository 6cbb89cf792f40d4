// What the two roles of the handshake share: the state common to both (record
// layer, transcript, secrets, suite, logging), message framing, keys,
// ChangeCipherSpec and Finished, and the record loop that feeds a role its
// messages. Internal to the TLS library; callers use TLSHandshake.h.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "HashAlgs.h"
#include "TLSBase.h"
#include "TLSHandshake.h"
#include "TLSKeyExchange.h"
#include "TLSPRF.h"
#include "TLSRecord.h"
#include "TLSsessID.h"
#include "TransLog.h"

namespace TLSHandshake::detail {

using TLSBase::Bytes;
using TLSBase::SecretBytes;
using KX = TLSKeyExchange::KeyExchangeAlgorithm;

// Handshake message types (RFC 5246 §7.4).
inline constexpr std::uint8_t kHelloRequest = 0;
inline constexpr std::uint8_t kClientHello = 1;
inline constexpr std::uint8_t kServerHello = 2;
inline constexpr std::uint8_t kCertificate = 11;
inline constexpr std::uint8_t kServerKeyExchange = 12;
inline constexpr std::uint8_t kCertificateRequest = 13;
inline constexpr std::uint8_t kServerHelloDone = 14;
inline constexpr std::uint8_t kCertificateVerify = 15;
inline constexpr std::uint8_t kClientKeyExchange = 16;
inline constexpr std::uint8_t kFinished = 20;

// Alert descriptions of RFC 5246 §7.2 that the alerts module does not name.
inline constexpr std::uint8_t kProtocolVersion = 70;
inline constexpr std::uint8_t kInsufficientSecurity = 71;
inline constexpr std::uint8_t kUnsupportedExtension = 110;

inline constexpr std::size_t kMaster = TLSPRF::MasterSecretLength;
inline constexpr std::size_t kRandom = TLSPRF::RandomLength;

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

// The part of a handshake's state that does not depend on the role. Each
// role derives its own state from it and answers the two questions the
// record loop asks: is this message due now, and what does it do.
struct CommonState {
    CommonState(bool server, int socket, const TLSRecord::RLState& rl, TransLog::LogRef log, const Options& options,
                Outcome& outcome);
    virtual ~CommonState();
    CommonState(const CommonState&) = delete;
    CommonState& operator=(const CommonState&) = delete;

    // A handshake message (header included) that the framing has cut out;
    // the role checks its order and handles it.
    virtual void OnMessage(std::span<const std::uint8_t> whole) = 0;
    // The peer ended the handshake with an alert; the role may explain why.
    virtual void OnPeerAlert(std::uint8_t) {}

    const bool isServer;
    const int sock;
    const TransLog::LogRef logID;
    const TLSRecord::RLState* const rlstate;
    const Options* const opts;
    Outcome* const out;

    // The suite (and so the transcript's hash) is known only after the
    // ServerHello: both hashes run until then.
    HashAlgs::HashCtx transcript;
    HashAlgs::HashCtx transcript384;
    CipherSuite suite = CipherSuite::TLS_NULL_WITH_NULL_NULL;
    TLSsessID::sessIDtype sessID{};
    std::uint32_t sessIDlength = 0;
    TLSsessID::Context context{};
    std::array<std::uint8_t, kMaster> master{};
    std::array<std::uint8_t, kRandom> client_random{};
    std::array<std::uint8_t, kRandom> server_random{};
    SecretBytes premaster;
    SecretBytes keyblock;
    bool resumed = false;
    bool truncateMAC = false;
    // Extended master secret (RFC 7627): offered by the peer / in force.
    bool peerExtendedMaster = false;
    bool extendedMaster = false;

    Phase phase = Phase::ClientHello;
    // TLS 1.3 was chosen: the role's 1.3 part runs the messages, and one
    // change_cipher_spec of middlebox compatibility is passed over.
    bool tls13 = false;
    bool compatCCSReceived = false;
    // Counts the TLS 1.3 keys installed for what the peer sends.
    unsigned inputKeyChanges = 0;
    Bytes hsbuf;
    bool failed = false;
    bool connectionLost = false;
    bool finishedSent = false;
    // Records in a row that moved the handshake on by nothing: warning
    // alerts, and empty records.
    TLSRecord::IdleCounter idle;
};

void Log(CommonState& st, std::string_view text);

// Ends the handshake: logs the reason and sends the fatal alert (protected
// if this side's keys are already in force; none when alert is 0).
void Fail(CommonState& st, std::uint8_t alert, std::string_view reason);

KX ChosenKX(const CommonState& st);
// The caller's list of suites allows s (an empty list allows all).
bool Allowed(const CommonState& st, CipherSuite s);
std::string Hex2(std::uint16_t v);

// A message buffer with the 4 header bytes reserved in front.
Bytes NewMessage(std::size_t expected = 256);
void AddToTranscript(CommonState& st, std::span<const std::uint8_t> msg);
// Frames msg (4 bytes reserved in front), adds it to the transcript and sends it.
bool SendHandshake(CommonState& st, std::uint8_t type, Bytes& msg);

// The master secret from the pre-master secret, once the ClientKeyExchange
// is in the transcript; then the key block.
void ComputeKeys(CommonState& st);
void GenerateKeyBlock(CommonState& st);
bool SendChangeCipherSpec(CommonState& st);
bool SendFinished(CommonState& st);
// Checks the peer's Finished and, when this side has not sent its own yet
// (a full handshake's server, a resumption's client), answers it.
void ReceiveFinished(CommonState& st, std::span<const std::uint8_t> whole, std::span<const std::uint8_t> body);

// Whether a message of this type is due: an unknown type or one out of
// order ends the handshake with unexpected_message.
bool Admit(CommonState& st, std::uint8_t type, bool expected);

// Reads records until the handshake is done or has failed.
void RunRecordLoop(CommonState& st);

// After the record loop: logs the end, fills in the outcome and, for a new
// session with an ID, keeps it in the cache under cacheAddress (0 for the
// server role) when cacheable. TRUE when the handshake succeeded.
bool Conclude(CommonState& st, std::uint32_t cacheAddress, bool cacheable, bool& ConnectionLost);

// Holds back partial TCP segments while one flight of records is written,
// so that the flight leaves in as few segments as possible instead of
// waiting for the peer's delayed acknowledgement between records (Nagle).
// Does nothing on sockets other than TCP ones; the socket's own setting is
// restored afterwards.
class FlightCork {
public:
    explicit FlightCork(int fd);
    ~FlightCork();
    FlightCork(const FlightCork&) = delete;
    FlightCork& operator=(const FlightCork&) = delete;

private:
    int fd_;
    int was_ = 0;
    bool active_ = false;
};

// Session cache contexts: length-prefixed fields under SHA-256.
std::string LowerName(std::string_view n);
void HashField(const HashAlgs::HashCtx& h, std::span<const std::uint8_t> v);
void HashText(const HashAlgs::HashCtx& h, std::string_view t);

}  // namespace TLSHandshake::detail
