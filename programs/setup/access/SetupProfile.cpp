// Setup's own profile: remote details, positions, fonts, starting page.
#include "SetupProfile.h"

#include <vector>

#include "AtomicFile.h"
#include "FileOps.h"
#include "MiscFuncs.h"
#include "OSRandom.h"
#include "PassEncrypt.h"
#include "Paths.h"
#include "Wipe.h"

namespace SetupProfile {

// Keeps settings as text or byte values in a profile file that is opened anew through Open for
// every read and write, so no handle outlives a call. Because Open creates an absent file, even a
// read can leave a new profile behind. The remote password takes a longer way: WriteRemoteDetails
// sends it through ProtectPassword and ReadRemoteDetails through RevealPassword, and both get
// their key from LoadSetupKey. That key lies in the working directory, so a protected password can
// be read back only while the same key file is there. A profile that cannot be opened gives false
// or an empty optional.
Profile::Handle Open(std::string_view fileName, std::string* error) {
    if (FileOps::Exists(fileName)) {
        Profile::Handle h = Profile::OpenINIFile(fileName);
        if (!Profile::INIValid(h) && error) *error = Profile::LastError(h);
        return h;
    }
    Profile::Handle h = Profile::CreateINIFile(fileName, true);
    if (!Profile::INIValid(h) && error) *error = Profile::LastError(h);
    return h;
}

std::uint32_t DecimalValue(std::string_view text) {
    std::uint32_t v = 0;
    // Reading stops at the first character that is not a digit, so "25x7" gives 25, while "" and
    // "x7" give 0. The sum is unsigned 32-bit and wraps, so "4294967296" also gives 0.
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return v;
}

namespace {

// Tests the shape only: the exact length and hexadecimal digits in either case. Nothing is
// decrypted here, and RevealPassword relies on the answer to tell protected text from clear text.
bool IsStoredForm(std::string_view s) {
    if (s.size() != PassEncrypt::StoredLength) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// An empty optional stands for a failed fetch, which lets callers tell it from a value that is
// present but empty.
std::optional<std::string> GetText(Profile::Handle& h, std::string_view app, std::string_view key) {
    std::string v;
    if (!Profile::INIGetString(h, app, key, v)) return std::nullopt;
    return v;
}

// The remote password in Setup's profile is protected under Setup's own key,
// "Setup.key" beside that profile: the workstation is not the server, so the
// server's installation key is neither made nor used here.
constexpr std::string_view SetupKeyName = "Setup.key";

// An existing key file is used whatever create says, and one that cannot be read or accepted gives
// false instead of being replaced, since a new key could not decrypt what the old one protected.
// Only ProtectPassword asks for creation.
bool LoadSetupKey(PassEncrypt::State& st, bool create) {
    std::string path = platform::JoinPath(FileOps::GetWorkingDirectory(), SetupKeyName);
    std::string error;
    std::vector<std::uint8_t> bytes;
    if (FileOps::Exists(path)) {
        if (!platform::ReadWholeFile(path, bytes, error)) return false;
        while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
        // The key is held twice from here, as bytes and as text, so both buffers are wiped before
        // returning, whether or not the key was accepted.
        std::string hex(bytes.begin(), bytes.end());
        bool ok = PassEncrypt::SetInstallationKey(st, hex) == PassEncrypt::KeyStatus::ok;
        platform::SecureWipe(hex.data(), hex.size());
        platform::SecureWipe(bytes.data(), bytes.size());
        return ok;
    }
    if (!create) return false;
    std::uint8_t raw[32];
    platform::RandomBytes(raw);
    // The 32 random bytes become 64 hexadecimal digits, and the line end makes 65 characters in
    // the file. The reading branch above strips that line end again.
    std::string hex = MiscFuncs::HexEncodeArray(raw, sizeof raw) + "\n";
    platform::SecureWipe(raw, sizeof raw);
    platform::AtomicWriteOptions options;
    options.createNew = true;
    options.mode = 0600;
    bool ok = platform::WriteFileAtomic(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()),
        options, error);
    // The key is taken into use only after its file was written. Otherwise a password could be
    // encrypted under a key that is stored nowhere and could never be revealed. The first 64
    // characters leave out the line end.
    ok = ok && PassEncrypt::SetInstallationKey(st, std::string_view(hex).substr(0, 64)) ==
                   PassEncrypt::KeyStatus::ok;
    platform::SecureWipe(hex.data(), hex.size());
    return ok;
}

}  // namespace

std::optional<std::string> ProtectPassword(std::string_view password) {
    // No password needs no protection, so no key file is made for it.
    if (password.empty()) return std::string();
    PassEncrypt::State st;
    if (!LoadSetupKey(st, true)) return std::nullopt;
    std::string stored;
    if (!PassEncrypt::EncryptPassword(st, password, stored)) return std::nullopt;
    return stored;
}

std::string RevealPassword(std::string_view stored) {
    if (!IsStoredForm(stored)) return std::string(stored);
    PassEncrypt::State st;
    // Details stored by earlier versions were protected under a server key
    // file in this directory; they are still read.
    if (!LoadSetupKey(st, false) &&
        PassEncrypt::LoadKey(st, FileOps::GetWorkingDirectory(),
                             PassEncrypt::KeyFileMode::openExisting) != PassEncrypt::KeyStatus::ok)
        return std::string();
    // A failed decryption gives the same empty text as a key that could not be loaded, so the
    // caller cannot tell either from an empty password.
    std::string clear;
    if (!PassEncrypt::DecryptPassword(st, stored, clear)) return std::string();
    return clear;
}

bool ReadRemoteDetails(std::string_view fileName, std::string_view app, Stored& out) {
    Profile::Handle h = Open(fileName);
    if (!Profile::INIValid(h)) return false;
    // Only the number 1 means remote: "1" and "01" set it, "0", "2" and "yes" clear it.
    if (auto r = GetText(h, app, "Remote")) out.remote = DecimalValue(*r) == 1;
    // Host and directory are assigned even when the fetch fails, which clears what the caller had
    // in them. The flag, port and password keep their earlier contents in that case.
    out.host = GetText(h, app, "Host");
    if (auto p = GetText(h, app, "Port")) out.port = DecimalValue(*p);
    if (auto pw = GetText(h, app, "Password")) {
        out.password = RevealPassword(*pw);
        platform::SecureWipe(pw->data(), pw->size());
    }
    out.directory = GetText(h, app, "Directory");
    return true;
}

bool WriteRemoteDetails(std::string_view fileName, std::string_view app, std::string_view host,
                        std::uint32_t port, std::string_view password, std::string_view directory) {
    Profile::Handle h = Open(fileName);
    if (!Profile::INIValid(h)) return false;
    // Protection comes before the first put, so when it fails the details already in the profile
    // stay as they were.
    auto stored = ProtectPassword(password);
    if (!stored) return false;  // never fall back to keeping it in clear
    bool ok = Profile::INIPutString(h, app, "Host", host);
    // The put stands to the left of "&& ok" so that it runs even after an earlier one failed. The
    // result is true only when all four values were written.
    ok = Profile::INIPutString(h, app, "Port", std::to_string(port)) && ok;
    ok = Profile::INIPutString(h, app, "Password", *stored) && ok;
    ok = Profile::INIPutString(h, app, "Directory", directory) && ok;
    return ok;
}

std::optional<std::string> ReadText(std::string_view fileName, std::string_view app,
                                    std::string_view key) {
    Profile::Handle h = Open(fileName);
    if (!Profile::INIValid(h)) return std::nullopt;
    return GetText(h, app, key);
}

bool WriteText(std::string_view fileName, std::string_view app, std::string_view key,
               std::string_view text) {
    Profile::Handle h = Open(fileName);
    return Profile::INIValid(h) && Profile::INIPutString(h, app, key, text);
}

std::optional<std::uint8_t> ReadByte(std::string_view fileName, std::string_view app,
                                     std::string_view key) {
    Profile::Handle h = Open(fileName);
    std::uint8_t v = 0;
    if (!Profile::INIValid(h) || !Profile::INIGet(h, app, key, v)) return std::nullopt;
    return v;
}

bool WriteByte(std::string_view fileName, std::string_view app, std::string_view key,
               std::uint8_t value) {
    Profile::Handle h = Open(fileName);
    return Profile::INIValid(h) && Profile::INIPut(h, app, key, value);
}

std::optional<Profile::Position> WindowPosition(std::string_view fileName, std::string_view label) {
    Profile::Handle h = Open(fileName);
    if (!Profile::INIValid(h)) return std::nullopt;
    return Profile::SetInitialWindowPosition(h, label);
}

bool StoreWindowPosition(std::string_view fileName, std::string_view label, Profile::Position pos) {
    Profile::Handle h = Open(fileName);
    return Profile::INIValid(h) && Profile::StoreWindowPosition(h, label, pos);
}

}  // namespace SetupProfile
