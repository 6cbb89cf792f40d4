// The shared part of the TLS 1.2 handshake: framing, transcript, keys,
// ChangeCipherSpec and Finished, the record loop, and the entry that runs
// one role's state machine.
#include "TLSHandshake.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "TLS13KeySchedule.h"
#include "TLSAlerts.h"
#include "TLSClientHandshake.h"
#include "TLSConstTime.h"
#include "TLSHandshakeCommon.h"
#include "TLSServerHandshake.h"
#include "Wipe.h"

namespace TLSHandshake {

namespace {
// One flag for the whole process, not one per handshake. It is atomic because SetBlankDomainLegal
// may run on one thread while handshakes on others read it.
std::atomic<bool> gBlankDomainLegal{false};
}  // namespace

namespace detail {

namespace {
// Largest handshake message accepted (a certificate chain is the biggest).
constexpr std::size_t kMaxMessage = 1 << 17;
}  // namespace

// The record layer, options and outcome are kept as pointers to the caller's objects, which must
// outlive this state. Both transcript hashes start here because the hello messages have to be
// hashed before the suite, and with it the PRF's hash, is known.
CommonState::CommonState(bool server, int socket, const TLSRecord::RLState& rl, TransLog::LogRef log,
                         const Options& options, Outcome& outcome)
    : isServer(server),
      sock(socket),
      logID(log),
      rlstate(&rl),
      opts(&options),
      out(&outcome),
      transcript(HashAlgs::HashInit(HashAlgs::HashAlgorithm::sha2_256)),
      transcript384(HashAlgs::HashInit(HashAlgs::HashAlgorithm::sha2_384)) {}

// Covers the handshakes that end early. On the normal path ComputeKeys has already wiped the
// premaster secret and Conclude the key block, so that only the master secret is left for this
// point.
CommonState::~CommonState() {
    platform::SecureWipe(master.data(), master.size());
    platform::SecureWipe(std::span<std::uint8_t>(premaster));
    platform::SecureWipe(std::span<std::uint8_t>(keyblock));
}

void Log(CommonState& st, std::string_view text) { TransLog::LogTransaction(st.logID, text); }

// The first failure wins: later calls return at once, so the reason and alert that are kept belong
// to the original cause. Setting failed is also what ends RunRecordLoop, which is why callers only
// need to return afterwards.
void Fail(CommonState& st, std::uint8_t alert, std::string_view reason) {
    if (st.failed) return;
    st.failed = true;
    Log(st, reason);
    if (st.out->failure.empty()) st.out->failure = std::string(reason);
    // Alert 0 means "send nothing" and is passed when sending itself has just failed. A record
    // layer that has already failed is not written to either.
    if (alert != 0 && !TLSRecord::Failed(*st.rlstate)) {
        TLSRecord::TextType buffer;
        TLSAlerts::CreateAlert(alert, true, buffer);
        TLSRecord::PutFragment(*st.rlstate, st.logID, buffer);
        st.out->alertSent = alert;
    }
}

KX ChosenKX(const CommonState& st) { return TLSCipherSuites::ChosenKX(st.suite); }

// An empty list is no restriction at all, so every suite passes here, RC4 and anonymous ones
// included. This test does not apply the defaults.
bool Allowed(const CommonState& st, CipherSuite s) {
    const auto& list = st.opts->suites;
    return list.empty() || std::find(list.begin(), list.end(), s) != list.end();
}

std::string Hex2(std::uint16_t v) {
    std::string s;
    TLSBase::AppendHex4(v, s);
    return s;
}

// Starts a message with four zero bytes, the place of the type and 3-byte length that
// SendHandshake fills in once the body has been appended. The expected body size only saves
// reallocations; a wrong guess does no harm.
Bytes NewMessage(std::size_t expected) {
    Bytes m;
    m.reserve(expected + 4);
    m.assign(4, 0);
    return m;
}

// Takes whole messages with their 4-byte header. Both hashes are fed so that either can serve
// later, and the order of calls must be the order of the messages on the wire, or the Finished
// values will not match the peer's.
void AddToTranscript(CommonState& st, std::span<const std::uint8_t> msg) {
    HashAlgs::HashUpdate(st.transcript, msg);
    HashAlgs::HashUpdate(st.transcript384, msg);
}

namespace {

// Depends on st.suite, so the suite must be settled before any transcript hash, key or Finished
// value is computed.
TLSPRF::PRFAlgorithm PRFOf(const CommonState& st) { return TLSCipherSuites::PRFOf(st.suite); }

// The hash of the suite's PRF over the handshake messages so far (the running hash goes on).
Bytes TranscriptHash(const CommonState& st) {
    const bool wide = PRFOf(st) == TLSPRF::PRFAlgorithm::tls_prf_384;
    Bytes h(wide ? 48 : 32);
    // Finishing a hash ends it, so a clone is finished and the running one can still take the
    // messages that follow.
    HashAlgs::HashCtx copy = HashAlgs::HashClone(wide ? st.transcript384 : st.transcript);
    HashAlgs::HashFinal(copy, h);
    return h;
}

// Installs keys: the server's keys when exactly one of "this side is the
// server" and "input direction" holds.
bool ChangeCipherSpec(CommonState& st, bool forinput) {
    // For example, a server changing its input gets true != true, which is false: the client's
    // write keys. A client changing its input gets false != true, which is true: the server's
    // write keys.
    const bool server_write = st.isServer != forinput;
    // The keys are cut from st.keyblock, so GenerateKeyBlock must have run before either direction
    // is switched.
    if (!TLSCipherSuites::Commit(*st.rlstate, st.suite, server_write, st.truncateMAC, st.keyblock)) {
        Fail(st, TLSAlerts::internal_error, "cannot install the negotiated keys");
        return false;
    }
    return true;
}

}  // namespace

// msg must come with its four header bytes in place, as from NewMessage; a shorter one would make
// the length wrap around. A Finished message of 16 bytes has a body of 12 and gets the header 14
// 00 00 0C. The caller's buffer is empty afterwards, whether or not sending worked.
bool SendHandshake(CommonState& st, std::uint8_t type, Bytes& msg) {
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

// Turns the premaster secret into the master secret and destroys the former, so it can run only
// once per key exchange. With the extended form, the ClientKeyExchange must already be in the
// transcript, but nothing after it.
void ComputeKeys(CommonState& st) {
    Log(st, "About to call ComputeMasterSecret");
    if (st.extendedMaster) {
        // The extended master secret covers the whole handshake up to the
        // ClientKeyExchange.
        const auto hash = TranscriptHash(st);
        TLSPRF::ComputeExtendedMasterSecret(PRFOf(st), st.premaster, hash, st.master);
    } else {
        TLSPRF::ComputeMasterSecret(PRFOf(st), st.premaster, st.client_random,
                                    st.server_random, st.master);
    }
    // The wipe has to come before clear(), which sets the size to 0 but leaves the bytes in
    // memory; wiping afterwards would cover nothing.
    platform::SecureWipe(std::span<std::uint8_t>(st.premaster));
    st.premaster.clear();
}

// Needs the master secret and both randoms but no premaster secret, so it also fits an abbreviated
// handshake, where the master secret comes from the cached session. The server's random goes first
// here, the reverse of the order in ComputeMasterSecret; swapping them gives keys the peer does
// not have.
void GenerateKeyBlock(CommonState& st) {
    // The block gets its full size first, since it is handed over as the output buffer.
    st.keyblock.assign(TLSCipherSuites::KeyBlockSize(st.suite), 0);
    TLSPRF::GenerateKeyBlock(PRFOf(st), st.master, st.server_random, st.client_random,
                             st.keyblock);
}

// The record goes out under the old write state and only then are the new keys installed. In the
// other order the peer would receive a ChangeCipherSpec it cannot read yet. It is not a handshake
// message, so it stays out of the transcript.
bool SendChangeCipherSpec(CommonState& st) {
    const std::uint8_t one = 1;
    if (!TLSRecord::PutFragment(*st.rlstate, st.logID, TLSRecord::ChangeCipherSpecType,
                                std::span<const std::uint8_t>(&one, 1))) {
        Fail(st, 0, "failed to send ChangeCipherSpec");
        return false;
    }
    return ChangeCipherSpec(st, false);
}

// The hash is taken before SendHandshake adds this very message to the transcript, so it covers
// everything up to but not including it. finishedSent later tells ReceiveFinished whether this
// side still owes its own half.
bool SendFinished(CommonState& st) {
    const auto hash = TranscriptHash(st);
    Bytes msg(4 + TLSPRF::VerifyDataLength);
    TLSPRF::CalculateFinishedData(PRFOf(st), st.master, st.isServer, hash,
                                  std::span<std::uint8_t, TLSPRF::VerifyDataLength>(msg.data() + 4, 12));
    st.finishedSent = SendHandshake(st, kFinished, msg);
    return st.finishedSent;
}

// Checks the peer's Finished against the transcript as it stood before that message; whole
// includes the header, body does not. The role is negated because the value was made with the
// peer's label, not this side's.
void ReceiveFinished(CommonState& st, std::span<const std::uint8_t> whole, std::span<const std::uint8_t> body) {
    const auto hash = TranscriptHash(st);
    std::array<std::uint8_t, TLSPRF::VerifyDataLength> expected{};
    TLSPRF::CalculateFinishedData(PRFOf(st), st.master, !st.isServer, hash, expected);
    // The size is tested first so that only values of equal length are compared, and it picks the
    // alert: decode_error for a wrong length, decrypt_error for wrong contents.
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
    // The Finished sent second covers the one sent first, so the peer's message must be in the
    // transcript before SendFinished runs below.
    AddToTranscript(st, whole);
    // True when the peer finished first, so this side must still answer. The cork lets
    // ChangeCipherSpec and Finished leave together and is released at the end of this block. If
    // either cannot be sent, the phase stays short of Done and failed ends the loop.
    if (!st.finishedSent) {
        FlightCork cork(st.sock);
        if (!SendChangeCipherSpec(st) || !SendFinished(st)) return;
    }
    st.phase = Phase::Done;
}

namespace {

// Holds the message types of RFC 5246 section 7.4, so a type added by TLS 1.3, such as
// EncryptedExtensions, counts as unknown. The answer only selects the wording in Admit; both cases
// send the same alert.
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

}  // namespace

// The caller works out whether the message fits the current state and passes that as expected.
// After false the handshake has already failed and the alert is dealt with, so the caller just
// returns.
bool Admit(CommonState& st, std::uint8_t type, bool expected) {
    if (expected) return true;
    if (!KnownType(type)) {
        Log(st, "Unhandled handshake type " + std::to_string(type));
        Fail(st, TLSAlerts::unexpected_message, "handshake message of unknown type " + std::to_string(type));
    } else {
        Fail(st, TLSAlerts::unexpected_message, "handshake message type " + std::to_string(type) + " out of order");
    }
    return false;
}

namespace {

// One record per call.
void ReceivePartnerHandshake(CommonState& st) {
    // Each return path below gives rec back through DiscardFragment, even when GetFragment failed;
    // a new early return must do so too.
    TLSRecord::TextType rec;
    bool lost = false;
    const TLSRecord::RLState& rl = *st.rlstate;
    // Sets the failure fields directly instead of calling Fail, which would try to send another
    // alert. If the record layer sent one itself, SentAlert supplies it for the outcome.
    if (!TLSRecord::GetFragment(rl, st.logID, rec, lost)) {
        st.connectionLost = lost;
        if (auto a = TLSRecord::SentAlert(rl)) st.out->alertSent = *a;
        st.failed = true;
        Log(st, "ReceivePartnerHandshake: GetFragment failed");
        if (st.out->failure.empty())
            st.out->failure = lost ? "connection lost during the handshake" : "record could not be received";
        TLSRecord::DiscardFragment(rl, rec);
        return;
    }
    const auto data = rec.Data();
    // Applied before the record type is looked at, so a peer cannot keep the loop running for ever
    // with empty records of whatever type.
    if (!st.idle.Record(rec)) {
        Fail(st, TLSAlerts::unexpected_message,
             "more than " + std::to_string(TLSRecord::MaxIdleRecords) + " empty records in a row during the handshake");
        TLSRecord::DiscardFragment(rl, rec);
        return;
    }
    switch (rec.contenttype) {
        case TLSRecord::ChangeCipherSpecType:
            // RFC 8446 §5: under TLS 1.3 one unprotected 01 is passed over, anything else is fatal.
            if (st.tls13) {
                // Refuses a second ChangeCipherSpec, contents other than a single 01, and one that
                // arrives while a handshake message is only partly received. An accepted one
                // changes neither keys nor phase.
                if (st.compatCCSReceived || data.size() != 1 || data[0] != 1 || !st.hsbuf.empty()) {
                    Fail(st, TLSAlerts::unexpected_message, "ChangeCipherSpec out of order");
                    break;
                }
                st.compatCCSReceived = true;
                break;
            }
            // RFC 5246 §7.1: only between handshake messages, when expected.
            if (st.phase != Phase::ChangeCipherSpec || !st.hsbuf.empty() || data.size() != 1 || data[0] != 1) {
                Fail(st, TLSAlerts::unexpected_message, "ChangeCipherSpec out of order");
                break;
            }
            // Records after this one are read under the new keys, and the phase moves on to await
            // Finished. If the keys cannot be installed, the phase stays and failed stops the
            // loop.
            if (ChangeCipherSpec(st, true)) st.phase = Phase::Finished;
            break;
        case TLSRecord::AlertType: {
            // An alert is a level byte followed by a description byte; a shorter record leaves
            // alertReceived unset.
            if (data.size() >= 2) st.out->alertReceived = data[1];
            bool done = false;
            // RFC 8446 §6: under TLS 1.3 only close_notify and user_canceled are no error.
            const bool fatal13 = st.tls13 && data.size() >= 2 && data[1] != TLSAlerts::close_notify && data[1] != 90;
            const bool warning = TLSAlerts::LogAlert(st.logID, rl, rec, done, lost);
            if (!warning || done || lost || fatal13) {
                st.failed = true;
                st.connectionLost = lost;
                // The role's hook runs before the general text is filled in, so a more exact
                // reason already stored there is kept.
                if (data.size() >= 2) st.OnPeerAlert(data[1]);
                if (st.out->failure.empty()) st.out->failure = "the peer sent an alert";
            } else if (!st.idle.Warning()) {
                // A harmless warning does not end the handshake, but a long run of them does;
                // otherwise they could hold it open without any progress.
                Fail(st, TLSAlerts::unexpected_message,
                     "more than " + std::to_string(TLSRecord::MaxIdleRecords) +
                         " warning alerts in a row during the handshake");
            }
            break;
        }
        case TLSRecord::HandshakeType: {
            // The limit is one message of the largest size with its header, 131072 + 4 = 131076
            // bytes, and is checked before the data is appended, so the buffer never grows past
            // it.
            if (data.empty() || st.hsbuf.size() + data.size() > kMaxMessage + 4) {
                Fail(st, data.empty() ? TLSAlerts::unexpected_message : TLSAlerts::decode_error,
                     data.empty() ? "empty handshake record" : "handshake message too long");
                break;
            }
            st.hsbuf.insert(st.hsbuf.end(), data.begin(), data.end());
            // A record may carry several messages and a message may span records.
            std::size_t used = 0;
            // Takes complete messages off the front and counts their bytes in used. With 10 bytes
            // buffered and a first length of 2, that message takes 4 + 2 = 6; the 4 bytes left are
            // the next header, and if it announces 20, then 4 < 24 stops the loop until more
            // records arrive.
            while (!st.failed && st.hsbuf.size() - used >= 4) {
                std::size_t p = used + 1;
                const std::uint32_t len = TLSBase::Get3Bytes(st.hsbuf, p);
                // Judged from the header alone, so an oversized message is refused at once instead
                // of being collected first; the 3-byte field could announce up to 16777215.
                if (len > kMaxMessage) {
                    Fail(st, TLSAlerts::decode_error, "handshake message too long");
                    break;
                }
                if (st.hsbuf.size() - used < 4 + len) break;
                if (st.phase == Phase::Done) {
                    Fail(st, TLSAlerts::unexpected_message, "handshake message after Finished");
                    break;
                }
                // The message is copied out with its header, which the transcript needs, and used
                // is advanced before the handler runs so that the key-change test below sees what
                // is left over.
                const Bytes msg(st.hsbuf.begin() + static_cast<std::ptrdiff_t>(used),
                                st.hsbuf.begin() + static_cast<std::ptrdiff_t>(used + 4 + len));
                used += 4 + len;
                const unsigned keysBefore = st.inputKeyChanges;
                st.OnMessage(msg);
                // RFC 8446 §5.1: what follows a key change in the same record
                // came under the old keys, so it cannot pass for protected by the new.
                if (!st.failed && st.inputKeyChanges != keysBefore && used != st.hsbuf.size()) {
                    Fail(st, TLSAlerts::unexpected_message, "handshake data spans a key change");
                    break;
                }
            }
            // Drops only what was handled; the start of an unfinished message stays at the front
            // for the next record to complete.
            st.hsbuf.erase(st.hsbuf.begin(), st.hsbuf.begin() + static_cast<std::ptrdiff_t>(used));
            // The test inside the loop catches only a whole message after Finished. This one
            // catches a fragment too short to be parsed there.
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

// Ends either by failure or with the phase at Done, and each turn handles one record. The two can
// both hold, since data after Finished fails a handshake that had reached Done, so Conclude tests
// both.
void RunRecordLoop(CommonState& st) {
    while (!st.failed && st.phase != Phase::Done) ReceivePartnerHandshake(st);
}

bool Conclude(CommonState& st, std::uint32_t cacheAddress, bool cacheable, bool& ConnectionLost) {
    if (!st.tls13) Log(st, "ciphersuite = " + std::string(TLSCipherSuites::NameOfSuite(st.suite)));
    const bool success = !st.failed && st.phase == Phase::Done;
    if (success) {
        if (st.extendedMaster) Log(st, "extended master secret in use (RFC 7627)");
        Log(st, "Successful end of handshaking");
    }
    // The outcome is filled in on failure too, and before Summary is called, because Summary reads
    // these fields.
    ConnectionLost = st.connectionLost;
    st.out->resumed = st.resumed;
    st.out->suite = st.suite;
    if (success) Log(st, Summary(*st.out));
    // Only a newly made TLS 1.2 session with an ID is stored; a resumed one came from the cache.
    // The extended-master flag is saved along with it because RFC 7627 ties resumption to it.
    if (success && !st.tls13 && !st.resumed && st.sessIDlength != 0 && cacheable) {
        const std::span<const std::uint8_t> id(st.sessID.data(), st.sessIDlength);
        TLSsessID::SaveSessionParams(cacheAddress, st.context, id, st.suite, st.master, st.extendedMaster);
        std::string m = "saved session with ID ";
        TLSsessID::AppendSessID(id, m);
        Log(st, m);
    }
    // Done for success and failure alike; the keys have been installed from the block by now and
    // it has no further use.
    platform::SecureWipe(std::span<std::uint8_t>(st.keyblock));
    return success;
}

// While TCP_CORK is set, the kernel holds back partial segments, so several small records can
// share one. The object becomes active only if the option was off and could be set: inside an
// outer cork, or on a socket that is not TCP, it does nothing. The descriptor is not owned.
FlightCork::FlightCork(int fd) : fd_(fd) {
    socklen_t len = sizeof was_;
    const int on = 1;
    active_ = ::getsockopt(fd_, IPPROTO_TCP, TCP_CORK, &was_, &len) == 0 && was_ == 0 &&
              ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

FlightCork::~FlightCork() {
    // Turning the option off again sends what is still queued, so the cork must be destroyed
    // before this side waits for the peer's answer.
    if (active_) ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &was_, sizeof was_);
}

std::string LowerName(std::string_view n) {
    std::string r(n);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 may have.
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Puts a 4-byte big-endian length before the value so that neighbouring fields cannot run
// together: "ab" then "c" and "a" then "bc" would otherwise hash alike, but here the first lengths
// are 2 and 1.
void HashField(const HashAlgs::HashCtx& h, std::span<const std::uint8_t> v) {
    const std::uint8_t len[4] = {static_cast<std::uint8_t>(v.size() >> 24), static_cast<std::uint8_t>(v.size() >> 16),
                                 static_cast<std::uint8_t>(v.size() >> 8), static_cast<std::uint8_t>(v.size())};
    HashAlgs::HashUpdate(h, len);
    HashAlgs::HashUpdate(h, v);
}

void HashText(const HashAlgs::HashCtx& h, std::string_view t) {
    HashField(h, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
}

}  // namespace detail

// Hashes the connection's identity and trust settings into one SHA-256 value. The labels between
// the lists keep a pinned certificate distinct from the same one given as an authority. The order
// within a list counts, so the same anchors rearranged give another context and merely cost a full
// handshake.
TLSsessID::Context ClientCacheContext(std::uint32_t serveraddr, std::uint16_t port, std::string_view servername,
                                      const Options& options) {
    using detail::HashField;
    using detail::HashText;
    HashAlgs::HashCtx h = HashAlgs::HashInit(HashAlgs::HashAlgorithm::sha2_256);
    HashText(h, "client");
    const std::uint8_t addr[4] = {static_cast<std::uint8_t>(serveraddr), static_cast<std::uint8_t>(serveraddr >> 8),
                                  static_cast<std::uint8_t>(serveraddr >> 16), static_cast<std::uint8_t>(serveraddr >> 24)};
    HashField(h, addr);
    const std::uint8_t p[2] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    HashField(h, p);
    HashText(h, detail::LowerName(servername));
    // Keeps a session made without authentication from being offered on a connection that demands
    // it.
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

// Filters the preference order without rearranging it, so the strongest suite stays first. RC4 is
// dropped even when unauthenticated is set, which removes the anonymous RC4 suites as well.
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
// Resets only the blank-domain flag; a name passed on through SetINIname stays in force.
void ResetServerSettings() { gBlankDomainLegal = false; }

// Prepares the outcome and hands over to the role's own entry. The server address, server name and
// resumption pointer are used only by the client role.
bool DoHandshake(int S, bool as_server, std::uint32_t serveraddr, std::string_view serverdomain,
                 const TLSRecord::RLState& rlstate, std::span<std::uint8_t>, TransLog::LogRef logID,
                 bool& ConnectionLost, const Options& options, Outcome* outcome,
                 std::shared_ptr<TLS13Tickets::Resumption>* resumption) {
    ConnectionLost = false;
    // Stands in when the caller wants no outcome, so the code below can write to it without null
    // checks. A caller's object is reset first and cannot carry results over from an earlier
    // handshake.
    Outcome local;
    Outcome& out = outcome != nullptr ? *outcome : local;
    out = Outcome();
    if (!rlstate) {
        TransLog::LogTransaction(logID, "DoHandshake: no record layer");
        return false;
    }
    return as_server ? detail::RunServer(S, rlstate, logID, ConnectionLost, options, out)
                     : detail::RunClient(S, serveraddr, serverdomain, rlstate, logID, ConnectionLost, options, out,
                                         resumption);
}

// The ECDSA names tie each hash to one curve, as TLS 1.3 does. TLS 1.2 does not, which is why
// Summary names ECDSA signatures itself when it knows the key's curve. A code not listed comes out
// as its number, for example 0x0807.
std::string SignatureSchemeName(std::uint16_t scheme) {
    switch (scheme) {
        case 0x0201: return "rsa_pkcs1_sha1";
        case 0x0401: return "rsa_pkcs1_sha256";
        case 0x0501: return "rsa_pkcs1_sha384";
        case 0x0601: return "rsa_pkcs1_sha512";
        case 0x0403: return "ecdsa_secp256r1_sha256";
        case 0x0503: return "ecdsa_secp384r1_sha384";
        case 0x0603: return "ecdsa_secp521r1_sha512";
        case 0x0804: return "rsa_pss_rsae_sha256";
        case 0x0805: return "rsa_pss_rsae_sha384";
        case 0x0806: return "rsa_pss_rsae_sha512";
        default: return "0x" + detail::Hex2(scheme);
    }
}

namespace {

std::string GroupText(TLSECgroups::ECgroup g) {
    switch (g) {
        case TLSECgroups::ECgroup::x25519: return "X25519";
        case TLSECgroups::ECgroup::secp256r1: return "P-256";
        case TLSECgroups::ECgroup::secp384r1: return "P-384";
        case TLSECgroups::ECgroup::secp521r1: return "P-521";
        default: return "";
    }
}

}  // namespace

// Reads nothing but the outcome, so its fields must be complete first. A resumed TLS 1.3 session
// may still show a group, since a fresh key exchange can accompany it, but no signature.
std::string Summary(const Outcome& outcome) {
    if (outcome.version == 0x0304) {
        std::string line = "TLS 1.3, " + std::string(TLS13KeySchedule::SuiteOf(outcome.suite13).name);
        if (const std::string g = GroupText(outcome.group); !g.empty()) line += ", " + g;
        if (outcome.resumed) return line + ", resumed";
        if (outcome.signatureScheme != 0) line += ", " + SignatureSchemeName(outcome.signatureScheme);
        return line;
    }
    // The suite's name without the prefix and the WITH, dashes between the
    // parts and key sizes joined to their cipher: ECDHE-RSA-AES128-GCM-SHA256.
    std::string name(TLSCipherSuites::NameOfSuite(outcome.suite));
    // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 becomes ECDHE_RSA_WITH_AES_128_GCM_SHA256 here,
    // ECDHE_RSA_AES_128_GCM_SHA256 on the next line and ECDHE_RSA_AES128_GCM_SHA256 after the
    // loop. The dashes must come last, as the earlier steps search for underscores.
    if (name.rfind("TLS_", 0) == 0) name.erase(0, 4);
    if (const auto w = name.find("_WITH_"); w != std::string::npos) name.replace(w, 6, "_");
    for (const char* c : {"AES_"}) {
        const std::string from(c);
        if (const auto at = name.find(from); at != std::string::npos && at + from.size() < name.size() &&
                                              std::isdigit(static_cast<unsigned char>(name[at + from.size()])))
            name.erase(at + from.size() - 1, 1);
    }
    std::replace(name.begin(), name.end(), '_', '-');
    std::string line = "TLS 1.2, " + name;
    // An abbreviated TLS 1.2 handshake has neither a key exchange nor a signature, so there is
    // nothing more to name.
    if (outcome.resumed) return line + ", resumed";
    switch (outcome.group) {
        case TLSECgroups::ECgroup::x25519: line += ", X25519"; break;
        case TLSECgroups::ECgroup::secp256r1: line += ", P-256"; break;
        case TLSECgroups::ECgroup::secp384r1: line += ", P-384"; break;
        case TLSECgroups::ECgroup::secp521r1: line += ", P-521"; break;
        default:
            // A finite-field exchange has no named group here and is shown by its size, such as
            // "DH 2048"; with RSA key exchange both are absent and nothing is added.
            if (outcome.dheBits != 0) line += ", DH " + std::to_string(outcome.dheBits);
            break;
    }
    if (outcome.signatureScheme == 0) return line;
    // In TLS 1.2 the low byte is the signature algorithm, 3 for ECDSA, and the high byte the hash.
    // Code 0x0403 made with a P-384 key gives "ecdsa_secp384r1_sha256", where the plain scheme
    // name would claim secp256r1.
    if ((outcome.signatureScheme & 0xFF) == 3 && outcome.signatureCurve) {
        const char* curve = *outcome.signatureCurve == ECCurves::CurveId::P256   ? "secp256r1"
                            : *outcome.signatureCurve == ECCurves::CurveId::P384 ? "secp384r1"
                                                                                 : "secp521r1";
        std::string hash;
        TLSSignatures::AppendSigName({static_cast<HashAlgs::HashAlgorithm>(outcome.signatureScheme >> 8),
                                      TLSSignatures::SignatureAlgorithm::anonymous},
                                     hash);
        // Only the hash part of the name is wanted, so it is cut at the first underscore; without
        // one, substr keeps the whole string.
        return line + ", ecdsa_" + curve + "_" + hash.substr(0, hash.find('_'));
    }
    return line + ", " + SignatureSchemeName(outcome.signatureScheme);
}

}  // namespace TLSHandshake
