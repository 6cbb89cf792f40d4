// The TLS 1.2 record layer: reads and writes records on a connected socket
// and applies the protection (MAC-then-encrypt) installed for each direction.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "HMACtype.h"
#include "TLSCrypt.h"
#include "TLSSecret.h"
#include "TransLog.h"

namespace TLSRecord {

// RFC 5246 §6.2: plaintext, compressed and protected fragment limits.
inline constexpr std::size_t MaxPlaintext = 16384;
inline constexpr std::size_t MaxCompressed = MaxPlaintext + 1024;
inline constexpr std::size_t MaxCiphertext = MaxPlaintext + 2048;
// Size of the connection's plaintext buffers (the largest record body).
inline constexpr std::size_t BufferSize = MaxCiphertext;
// Default wait for the peer, in milliseconds, until the caller sets another.
inline constexpr int DefaultTimeoutMs = 60000;

enum class Direction : std::uint8_t { in = 0, out = 1 };

// Content types.
inline constexpr std::uint8_t ChangeCipherSpecType = 20;
inline constexpr std::uint8_t AlertType = 21;
inline constexpr std::uint8_t HandshakeType = 22;
inline constexpr std::uint8_t ApplicationDataType = 23;

// One record: header values and the data. fragment points either into the
// record layer's receive buffer (after GetFragment; valid until the next
// GetFragment on that connection), into its plaintext buffer, into the
// record's own block `owned`, or at bytes of the caller.
struct TextType {
    std::uint8_t contenttype = 0;
    std::uint8_t majversion = 3;
    std::uint8_t minversion = 3;
    std::uint16_t length = 0;
    std::uint8_t* fragment = nullptr;
    TLSSecret::SecretBytes owned;

    TextType() = default;
    TextType(TextType&&) noexcept = default;
    TextType& operator=(TextType&&) noexcept = default;
    TextType(const TextType&) = delete;
    TextType& operator=(const TextType&) = delete;

    std::span<const std::uint8_t> Data() const noexcept {
        return fragment ? std::span<const std::uint8_t>(fragment, length) : std::span<const std::uint8_t>();
    }
    // Copies data (at most 65 535 bytes) into the record's own block and
    // points fragment at it.
    void SetData(std::span<const std::uint8_t> data);
};

// Records that move a connection on by nothing: warning alerts, and empty
// records. Each costs a record's work, so a peer may send a few in a row
// but an unlimited run of them would hold a connection (and a CPU) for
// nothing; the handshake and the application-data phase both end such a run
// with unexpected_message.
inline constexpr int MaxIdleRecords = 4;
class IdleCounter {
public:
    // Every record received, before it is handled: FALSE when it is one
    // empty record too many. A record with data ends a run of empty ones,
    // any record but an alert a run of warnings.
    bool Record(const TextType& rec) noexcept {
        if (rec.Data().empty()) {
            if (++empty_ > MaxIdleRecords) return false;
        } else {
            empty_ = 0;
        }
        if (rec.contenttype != AlertType) warnings_ = 0;
        return true;
    }
    // A warning alert that was received: FALSE when it is one too many.
    bool Warning() noexcept { return ++warnings_ <= MaxIdleRecords; }

private:
    int empty_ = 0;
    int warnings_ = 0;
};

struct RLStateRecord;
struct RLStateDelete {
    void operator()(RLStateRecord* p) const noexcept;
};
// Record-layer state of one connection; TLSRecordClose (or destruction)
// wipes every key and buffer.
using RLState = std::unique_ptr<RLStateRecord, RLStateDelete>;

// New state for socket S: both directions unprotected, sequence numbers 0,
// tracing off, the default time-out. ptbuffaddr receives the plaintext
// buffer (BufferSize bytes) into which a caller may assemble outgoing data.
// The socket stays the caller's; logID must outlive the state.
RLState TLSRecordInit(int S, bool server, std::span<std::uint8_t>& ptbuffaddr, TransLog::LogRef logID);

// Destroys both directions' protection state and the buffers; sess becomes
// null. Sends nothing and leaves the socket open.
void TLSRecordClose(RLState& sess);

// How long one GetFragment or PutFragment waits for the peer in all, in
// milliseconds; a negative value waits for ever.
void SetTimeout(const RLState& sess, int milliseconds);

// Installs keys for one direction: output when server_write equals this
// side's role, input otherwise. MACKey at most 128 bytes, cryptKey exactly
// the cipher's key length, newIV at most 16 bytes (empty for TLS 1.2 CBC).
// The direction's sequence number restarts at 0. FALSE (nothing changed) for
// keys of the wrong size.
bool SetCipher(const RLState& sess, bool server_write, bool truncate_MAC, TLSCrypt::BulkCipherAlgorithm newcipher,
               HMACtype::HMACType newmac, std::span<const std::uint8_t> MACKey,
               std::span<const std::uint8_t> cryptKey, std::span<const std::uint8_t> newIV);

// Installs TLS 1.3 protection (RFC 8446 §5.2) for one direction from its
// traffic secret (hash-length bytes): the key and IV are derived here, the
// sequence number restarts at 0, and from then on that direction carries
// every record as application_data with the real type inside. Only AEAD
// ciphers. FALSE (nothing changed) otherwise.
bool SetCipher13(const RLState& sess, bool output, TLSCrypt::BulkCipherAlgorithm cipher, HMACtype::HMACType hash,
                 std::span<const std::uint8_t> secret);
// RFC 8446 §7.2: the direction moves to the next application traffic secret.
bool UpdateTrafficSecret(const RLState& sess, bool output);
// The direction runs under TLS 1.3 protection.
bool IsTLS13(const RLState& sess, Direction d);

// Receives and unprotects one record. TRUE with ptbuffer describing the
// plaintext. FALSE on a socket failure, a time-out, a malformed header, a
// record over the limits, or a record that fails its MAC or padding check;
// for the last three the layer has sent the peer a fatal alert
// (unexpected_message, record_overflow or bad_record_mac; a bad MAC and bad
// padding are indistinguishable) and the connection is dead from then on.
// ConnectionLost is set when the peer went away in the middle of a record
// or the wait ran out.
bool GetFragment(const RLState& sess, TransLog::LogRef logID, TextType& ptbuffer, bool& ConnectionLost);

// Protects and sends the record's data as one or more records of at most
// MaxPlaintext bytes. The record's version must be 3.3. Afterwards the
// record's own block is released and its length is 0. After a fatal alert
// has been sent or received nothing more is sent and the result is FALSE.
bool PutFragment(const RLState& sess, TransLog::LogRef logID, TextType& buffer);

// The same for data of any length from a span (version 3.3).
bool PutFragment(const RLState& sess, TransLog::LogRef logID, std::uint8_t contenttype,
                 std::span<const std::uint8_t> data);

// Releases a record's data: data in the layer's buffers is left alone, the
// record's own block is overwritten with 'z' and freed; fragment null, length 0.
void DiscardFragment(const RLState& sess, TextType& buffer);

// Switches content tracing on or off and logs that.
void RecordTrace(const RLState& session, bool on);

// Logs "FirstNBytes is not yet implemented.".
void FirstNBytes(TransLog::LogRef logID, std::string_view prefix, std::span<const std::uint8_t> buffer,
                 std::size_t N);

// ---------------------------------------------------------------- inspection

std::uint64_t SequenceNumber(const RLState& sess, Direction d);
// For tests of long-lived connections: sets a direction's sequence number.
void SetSequenceNumber(const RLState& sess, Direction d, std::uint64_t value);
// Set by SetCipher for the input direction, cleared by the next record received.
bool CipherChanged(const RLState& sess);
// The fatal alert this layer sent after a faulty record, if any.
std::optional<std::uint8_t> SentAlert(const RLState& sess);
// A fatal alert was sent or received: the connection can carry nothing more.
bool Failed(const RLState& sess);
// The plaintext buffer (as TLSRecordInit returned it).
std::span<std::uint8_t> PlaintextBuffer(const RLState& sess);

}  // namespace TLSRecord
