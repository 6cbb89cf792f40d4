// Session-ID cache: server session IDs, the cache of completed sessions for
// resumption in both roles, and its file sessions.bin that survives restarts.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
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

// Length of a server-generated ID: 11 characters and a zero byte.
inline constexpr std::uint32_t ServerIDLength = 12;
// A TLS session ID is at most 32 bytes (RFC 5246 §7.4.1.2).
inline constexpr std::uint32_t MaxIDLength = 32;
inline constexpr std::size_t MasterLength = 48;
inline constexpr std::size_t MaxEntries = 100;
inline constexpr std::size_t RecordSize = 90;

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
};

// Module start: empties the cache and loads sessions.bin when it exists.
// logID (may be null) receives the lines about the file; it must stay valid
// until Finish.
void Start(const StartOptions& options = {}, TransLog::LogRef logID = nullptr);

// Module end: writes NextID to the profile ("$SYS"/"NextID") when a profile
// name was set, saves the cache (sessions.bin, the old one kept as
// sessions.bak, both owner-only) and empties it.
void Finish();

// Stores the profile name and loads NextID from it; a missing entry resets
// the counter to eleven "0" characters.
void SetINIname(std::string_view name);

// sessID := NextID, IDlength := 12, and the counter advances. An ID that is
// still in the cache (issued before a restart without a saved counter) is
// passed over.
void GenerateSessionID(sessIDtype& sessID, std::uint32_t& IDlength);

// The ID of the newest entry for this address and its length; 0 if none.
std::uint32_t LastSavedID(std::uint32_t hostaddr, sessIDtype& sessID);

// Looks up a session for resumption. An empty ID never matches; the server
// role (address 0) accepts only IDs of its own form (12 bytes, the twelfth
// zero). A hit moves one step towards the head and returns its suite and
// master secret.
bool RestoreSession(std::uint32_t hostaddr, std::span<const std::uint8_t> sessID,
                    TLSCipherSuites::CipherSuite& ciphersuite, std::span<std::uint8_t, MasterLength> mastersecret);

// Records a completed session (an empty or over-long ID is not recorded).
void SaveSessionParams(std::uint32_t hostaddr, std::span<const std::uint8_t> sessID,
                       TLSCipherSuites::CipherSuite ciphersuite,
                       std::span<const std::uint8_t, MasterLength> mastersecret);

// Removes the matching entry, if any.
void DeleteSessID(std::uint32_t addr, std::span<const std::uint8_t> ID);

// Appends the ID's bytes as characters (a server ID's closing zero byte is
// not appended); an ID with bytes other than letters and digits is
// appended in hexadecimal.
void AppendSessID(std::span<const std::uint8_t> ID, std::string& message);

// ---------------------------------------------------------------- inspection

std::size_t Count();
// The counter as it stands (11 characters).
std::string NextID();

// One cache entry as the file holds it.
struct Entry {
    std::uint32_t hostaddr = 0;
    std::uint32_t IDlength = 0;
    sessIDtype sessID{};
    TLSCipherSuites::CipherSuite suite = TLSCipherSuites::CipherSuite::TLS_NULL_WITH_NULL_NULL;
    std::array<std::uint8_t, MasterLength> master{};

    Entry() = default;
    Entry(const Entry&) = default;
    Entry& operator=(const Entry&) = default;
    ~Entry();
};

// Decodes the records of a cache file: at most MaxEntries complete records,
// each range-checked (ID length 1..32, a supported suite, only zero bytes
// after the ID, a known record form); faulty records are skipped and
// counted in `rejected`. installKey is the 32-byte installation key (empty:
// protected records cannot be read and are skipped).
std::vector<Entry> DecodeCacheFile(std::span<const std::uint8_t> file, std::span<const std::uint8_t> installKey,
                                   std::size_t& rejected);

// The file form of entries; master secrets enciphered under the key.
// Empty installKey: nothing (the secrets are never written in clear).
std::vector<std::uint8_t> EncodeCacheFile(std::span<const Entry> entries, std::span<const std::uint8_t> installKey);

}  // namespace TLSsessID
