// Session-ID cache: server session IDs, the cache of completed sessions for
// resumption in both roles, and its file sessions.bin that survives restarts.
// Every entry carries the context it was made in (client: server address,
// port, name and the trust the server was authenticated under; server: the
// name the client asked for), and only a connection of the same context finds
// it again.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TLSCipherSuites.h"
#include "TLSSecret.h"
#include "TransLog.h"

namespace TLSsessID {

inline constexpr std::size_t IDSize = 33;
using sessIDtype = std::array<std::uint8_t, IDSize>;

// Length of a server-generated ID: random bytes, so that IDs reveal nothing
// and cannot be guessed.
inline constexpr std::uint32_t ServerIDLength = 32;
// A TLS session ID is at most 32 bytes (RFC 5246 §7.4.1.2).
inline constexpr std::uint32_t MaxIDLength = 32;
inline constexpr std::size_t MasterLength = 48;
// Default size of the cache: enough for a busy server's sessions of a day.
inline constexpr std::size_t DefaultMaxEntries = 20000;
// Largest size a setting may ask for (the file read at start is bounded by it).
inline constexpr std::size_t MaxEntriesLimit = 1000000;
// Default lifetime of an entry, in seconds: one day.
inline constexpr std::int64_t DefaultLifetime = 86400;
// A file record: the entry without its links, context and creation time included.
inline constexpr std::size_t RecordSize = 130;
// Records of the previous form: a context but no creation time. Read and
// converted (their time taken as the time of loading); written in the
// current form.
inline constexpr std::size_t ContextRecordSize = 122;
// Records of earlier versions, without a context; read past and dropped,
// since nothing tells which connections they may serve.
inline constexpr std::size_t LegacyRecordSize = 90;

// A digest of what a session was made for.
using Context = std::array<std::uint8_t, 32>;

inline constexpr std::string_view CacheFileName = "sessions.bin";
inline constexpr std::string_view BackupFileName = "sessions.bak";

struct StartOptions {
    // Directory of sessions.bin/sessions.bak; empty = the current directory.
    std::string directory;
    // Directory of the installation key file (PassEncrypt::KeyFileName)
    // that protects the master secrets; empty = the current directory.
    std::string keyDirectory;
    // Read the file at start and write it at finish.
    bool persistent = true;
    // Most entries held (both roles together); the oldest insertion goes first.
    std::size_t maxEntries = DefaultMaxEntries;
    // Seconds an entry may be resumed after its full handshake; 0: never.
    std::int64_t lifetime = DefaultLifetime;
};

// Module start: empties the cache and loads sessions.bin when it exists.
// logID (may be null) receives the lines about the file; it must stay valid
// until Finish.
void Start(const StartOptions& options = {}, TransLog::LogRef logID = nullptr);

// Module end: saves the cache (sessions.bin, the old one kept as
// sessions.bak, both owner-only) and empties it.
void Finish();

// Stores the profile name (kept for the callers that pass it on).
void SetINIname(std::string_view name);

// A new server session ID: ServerIDLength random bytes, never one the cache
// holds. source fills a buffer with random bytes (empty: the system's).
void GenerateSessionID(sessIDtype& sessID, std::uint32_t& IDlength,
                       const std::function<void(std::span<std::uint8_t>)>& source = {});

// The ID of the newest entry for this address and context and its length;
// 0 if none.
std::uint32_t LastSavedID(std::uint32_t hostaddr, const Context& context, sessIDtype& sessID);

// Looks up a session for resumption by address, context and ID. An empty
// ID never matches; the server role (address 0) accepts only IDs of its own
// length. A hit moves one step towards the head and returns its suite, its
// master secret and whether it used the extended master secret.
bool RestoreSession(std::uint32_t hostaddr, const Context& context, std::span<const std::uint8_t> sessID,
                    TLSCipherSuites::CipherSuite& ciphersuite, std::span<std::uint8_t, MasterLength> mastersecret,
                    bool& extendedMaster);

// Records a completed session (an empty or over-long ID is not recorded).
void SaveSessionParams(std::uint32_t hostaddr, const Context& context, std::span<const std::uint8_t> sessID,
                       TLSCipherSuites::CipherSuite ciphersuite,
                       std::span<const std::uint8_t, MasterLength> mastersecret, bool extendedMaster);

// Removes the entry of this address and ID, if any (the client role drops a
// session whose resumption failed).
void DeleteSessID(std::uint32_t addr, std::span<const std::uint8_t> ID);

// Appends the ID's bytes as characters; an ID with bytes other than letters
// and digits is appended in hexadecimal.
void AppendSessID(std::span<const std::uint8_t> ID, std::string& message);

// ---------------------------------------------------------------- inspection

std::size_t Count();

// One cache entry as the file holds it.
struct Entry {
    std::uint32_t hostaddr = 0;
    std::uint32_t IDlength = 0;
    sessIDtype sessID{};
    TLSCipherSuites::CipherSuite suite = TLSCipherSuites::CipherSuite::TLS_NULL_WITH_NULL_NULL;
    std::array<std::uint8_t, MasterLength> master{};
    Context context{};
    bool extendedMaster = false;
    // When the full handshake ended, in seconds since 1970.
    std::int64_t created = 0;

    Entry() = default;
    Entry(const Entry&) = default;
    Entry& operator=(const Entry&) = default;
    ~Entry();
};

// Decodes the records of a cache file: at most maxEntries complete records,
// each range-checked (ID length 1..32, a supported suite, only zero bytes
// after the ID, a known record form); faulty records and records of the
// earlier form without a context are skipped and counted in `rejected`; an
// unknown record form ends the reading. Records of the form without a time
// get `now`. installKey is the 32-byte installation key (empty: protected
// records cannot be read and are skipped).
std::vector<Entry> DecodeCacheFile(std::span<const std::uint8_t> file, std::span<const std::uint8_t> installKey,
                                   std::size_t& rejected, std::size_t maxEntries = DefaultMaxEntries,
                                   std::int64_t now = 0);

// The file form of entries; master secrets enciphered under the key.
// Empty installKey: nothing (the secrets are never written in clear).
std::vector<std::uint8_t> EncodeCacheFile(std::span<const Entry> entries, std::span<const std::uint8_t> installKey);

}  // namespace TLSsessID
