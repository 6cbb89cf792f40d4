// Stored form of user passwords: the password padded to 32 bytes, enciphered
// under the installation key and written as 64 lower-case hex digits. The
// installation key lives in a key file beside the server profile.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace PassEncrypt {

enum class Algorithm : std::uint8_t { rc4 = 0, des = 1, des3 = 2, aes128 = 3, aes192 = 4, aes256 = 5 };

// The key file, created in the server's directory (found case-insensitively).
inline constexpr std::string_view KeyFileName = "Kelvor.key";
inline constexpr std::size_t InstallationKeyLength = 32;
inline constexpr std::size_t PaddedLength = 32;
inline constexpr std::size_t StoredLength = 64;

enum class KeyStatus : std::uint8_t {
    ok,            // read from the key file
    created,       // the key file was absent and has been made
    notLoaded,     // no key has been given to this state
    missing,       // no key file, and creation was not asked for
    unreadable,    // the key file exists but cannot be read
    malformed,     // the key file does not hold exactly 64 hex digits
    cannotCreate,  // the key file was absent and could not be written
};

// A short English text for messages; never contains key material.
std::string_view KeyStatusText(KeyStatus status) noexcept;

enum class KeyFileMode : std::uint8_t {
    openExisting,    // a missing file is an error (readers of stored passwords)
    createIfAbsent,  // a missing file is made from fresh random bytes, mode 0600
};

// The current algorithm and the keys converted from the installation key;
// wiped when destroyed. Starts with rc4 and no key.
class State {
public:
    State() noexcept;
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    bool HasKey() const noexcept { return loaded_; }

private:
    friend KeyStatus LoadKey(State&, std::string_view, KeyFileMode);
    friend KeyStatus SetInstallationKey(State&, std::string_view);
    friend void SetAlgorithm(State&, std::uint8_t);
    friend bool EncryptPassword(const State&, std::string_view, std::span<char>);
    friend bool DecryptPassword(const State&, std::string_view, std::span<char>);
    friend std::span<const std::uint8_t> InstallationKey(const State&) noexcept;

    std::uint8_t alg_;
    bool loaded_;
    std::uint8_t install_[InstallationKeyLength];
    std::uint8_t key_[6][32];
};

// Reads the installation key from serverDir/Kelvor.key (64 hex digits, a line
// end may follow), or with createIfAbsent makes that file from
// platform::RandomBytes when - and only when - it does not exist. An existing
// file that cannot be read or is malformed is reported, never replaced. On
// success (ok or created) the state holds the key and rc4 is current; on any
// error the state holds no key.
KeyStatus LoadKey(State& state, std::string_view serverDir, KeyFileMode mode);

// Gives the key directly as 64 hex digits (either case); ok or malformed.
KeyStatus SetInstallationKey(State& state, std::string_view hexKey);

// Makes the code current and converts the installation key into its key
// entry. Codes outside 0..5 are accepted; encryption under them then prints
// "ERROR, unknown algorithm" and gives 32 zero bytes.
void SetAlgorithm(State& state, std::uint8_t code);
inline void SetAlgorithm(State& state, Algorithm a) { SetAlgorithm(state, std::uint8_t(a)); }

// Writes the 64-digit stored form of password (its first 32 characters) into
// stored, plus a NUL if stored has room. False, with nothing written, when
// the state has no key or stored holds fewer than 64 characters.
bool EncryptPassword(const State& state, std::string_view password, std::span<char> stored);
bool EncryptPassword(const State& state, std::string_view password, std::string& stored);

// The password of a stored form: what stands before the first zero byte of
// the 32 deciphered bytes. Writes it and then NULs to the end of the buffer,
// which must hold at least 32 characters. False, with nothing written, when
// the state has no key or the buffer is too short.
bool DecryptPassword(const State& state, std::string_view stored, std::span<char> password);
bool DecryptPassword(const State& state, std::string_view stored, std::string& password);

// The 32 bytes of the installation key (empty when none is loaded), for the
// other users of the same key. Never log or show them.
std::span<const std::uint8_t> InstallationKey(const State& state) noexcept;

}  // namespace PassEncrypt
