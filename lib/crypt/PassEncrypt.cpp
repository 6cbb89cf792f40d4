// Stored form of user passwords, and the installation key file it is made under.
#include "PassEncrypt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "AES.h"
#include "DES.h"
#include "OSRandom.h"
#include "Paths.h"
#include "RC4.h"
#include "Wipe.h"

namespace PassEncrypt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Gives the value of one hex digit, or -1, which lets ParseKey reject a bad character while
// HexToBin counts it as 0.
int HexVal(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lenient, as stored forms have always been read: a character that is not a
// hex digit counts as 0, a last lone digit gets 0 as its low half.
void HexToBin(std::string_view text, std::uint8_t out[PaddedLength]) noexcept {
    // Bytes beyond the end of a short text stay 0; digits past the 64th are ignored.
    std::memset(out, 0, PaddedLength);
    std::size_t o = 0;
    // Example: "4g7" gives 0x40 (g counts as 0) and then 0x70 (the lone 7 is a high half).
    for (std::size_t i = 0; i < text.size() && o < PaddedLength; i += 2, ++o) {
        int hi = HexVal(text[i]);
        int lo = i + 1 < text.size() ? HexVal(text[i + 1]) : 0;
        out[o] = static_cast<std::uint8_t>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
    }
}

// The first 32 characters; a shorter password is followed by one zero byte
// and then bytes of value 5.
void PadPassword(std::string_view password, std::uint8_t out[PaddedLength]) noexcept {
    // "abc" becomes 61 62 63 00 followed by 28 bytes of 05. A password of 32 or more characters
    // fills the whole block and has no zero byte, so DecryptPassword also stops at the block's
    // end.
    const std::size_t n = password.size() < PaddedLength ? password.size() : PaddedLength;
    if (n != 0) std::memcpy(out, password.data(), n);
    if (n < PaddedLength) {
        out[n] = 0;
        std::memset(out + n + 1, 5, PaddedLength - n - 1);
    }
}

// Accepts exactly 64 hex digits with at most one line end after them. A bad digit is found only on
// the way, so key may be partly overwritten when this returns false; both LoadKey and
// SetInstallationKey wipe it then.
bool ParseKey(std::string_view text, std::uint8_t key[InstallationKeyLength]) noexcept {
    if (text.size() < 2 * InstallationKeyLength) return false;
    std::string_view rest = text.substr(2 * InstallationKeyLength);
    if (!(rest.empty() || rest == "\n" || rest == "\r\n")) return false;
    for (std::size_t i = 0; i < InstallationKeyLength; ++i) {
        int hi = HexVal(text[2 * i]), lo = HexVal(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

enum class ReadResult { ok, absent, unreadable, malformed };

// Keeps "no such file" apart from every other failure, because LoadKey may create a key file only
// in the first case.
ReadResult ReadKeyFile(const std::string& path, std::uint8_t key[InstallationKeyLength]) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadResult::absent : ReadResult::unreadable;
    // Room for the digits, a line end and one more byte to notice excess.
    char buf[2 * InstallationKeyLength + 3];
    // An accepted file has at most 66 bytes (64 digits and CR LF). Reading a 67th leaves three
    // characters after the digits, which ParseKey refuses. An empty file is malformed, not absent.
    std::size_t got = 0;
    bool failed = false;
    while (got < sizeof buf) {
        // A read may return fewer bytes than asked for, so the loop goes on until end of file or a
        // full buffer.
        ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // After a read error the partial text is not parsed at all.
    ReadResult r = failed ? ReadResult::unreadable
                   : ParseKey(std::string_view(buf, got), key) ? ReadResult::ok
                                                                : ReadResult::malformed;
    platform::SecureWipe(buf, sizeof buf);
    return r;
}

// A write may take only part of the data or be interrupted by a signal; the loop continues with
// what is left.
bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Writes a new key to a private temporary file and links it into place, so
// no reader ever sees a partial key and an existing file is never replaced.
// Returns created, or ok when another process made the file meanwhile (then
// the caller reads that one), or cannotCreate.
KeyStatus CreateKeyFile(std::string_view dir, const std::string& path,
                        std::uint8_t key[InstallationKeyLength]) {
    // The key is built in a local array and reaches the caller's key only once the link has
    // succeeded, so a failed attempt leaves key untouched.
    std::uint8_t fresh[InstallationKeyLength];
    platform::RandomBytes(fresh);
    char text[2 * InstallationKeyLength + 1];
    for (std::size_t i = 0; i < InstallationKeyLength; ++i) {
        text[2 * i] = kHex[fresh[i] >> 4];
        text[2 * i + 1] = kHex[fresh[i] & 15];
    }
    text[2 * InstallationKeyLength] = '\n';

    std::string tmp;
    int fd = -1;
    // O_EXCL refuses a name already in use, and only that failure is worth another random suffix;
    // any other error would come again and ends the loop.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", platform::RandomU32());
        tmp = path + suffix;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    KeyStatus result = KeyStatus::cannotCreate;
    if (fd >= 0) {
        // fchmod sets the mode exactly, whatever the umask took away at open. The fsync comes
        // before the link so that the final name cannot appear on disk ahead of the contents.
        bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text, sizeof text) && ::fsync(fd) == 0;
        // close stands on the left so that it runs even when writing failed; its own error also
        // counts as a failed write.
        written = (::close(fd) == 0) && written;
        if (written) {
            // link fails with EEXIST when the target exists, where rename would replace it. That
            // makes one of several competing processes the winner.
            if (::link(tmp.c_str(), path.c_str()) == 0) {
                std::memcpy(key, fresh, InstallationKeyLength);
                result = KeyStatus::created;
                std::string d = dir.empty() ? std::string(".") : std::string(dir);
                // Syncing the directory makes the new name itself durable. This is best effort: a
                // failure here does not change the result.
                int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dfd >= 0) {
                    ::fsync(dfd);
                    ::close(dfd);
                }
            } else if (errno == EEXIST) {
                result = KeyStatus::ok;
            }
        }
        ::unlink(tmp.c_str());
    }
    platform::SecureWipe(fresh, sizeof fresh);
    platform::SecureWipe(text, sizeof text);
    return result;
}

}  // namespace

State::State() noexcept : alg_(0), loaded_(false), install_{}, key_{} {}

State::~State() {
    platform::SecureWipe(install_, sizeof install_);
    platform::SecureWipe(key_, sizeof key_);
}

std::string_view KeyStatusText(KeyStatus status) noexcept {
    switch (status) {
        case KeyStatus::ok: return "installation key read";
        case KeyStatus::created: return "installation key file created";
        case KeyStatus::notLoaded: return "no installation key has been loaded";
        case KeyStatus::missing: return "installation key file not found";
        case KeyStatus::unreadable: return "installation key file cannot be read";
        case KeyStatus::malformed: return "installation key file does not hold 64 hexadecimal digits";
        case KeyStatus::cannotCreate: return "installation key file cannot be created";
    }
    // Reached only for a value outside the named enumerators.
    return "unknown installation key status";
}

// The old key is dropped before anything is read, so no failure path can leave the state working
// with an earlier key.
KeyStatus LoadKey(State& state, std::string_view serverDir, KeyFileMode mode) {
    state.loaded_ = false;
    platform::SecureWipe(state.install_, sizeof state.install_);
    platform::SecureWipe(state.key_, sizeof state.key_);

    std::string path = platform::ResolvePath(serverDir, KeyFileName);
    KeyStatus status;
    switch (ReadKeyFile(path, state.install_)) {
        case ReadResult::ok: status = KeyStatus::ok; break;
        case ReadResult::unreadable: status = KeyStatus::unreadable; break;
        case ReadResult::malformed: status = KeyStatus::malformed; break;
        // Only an absent file leads to creation; unreadable and malformed files have been dealt
        // with above and stay as they are.
        case ReadResult::absent:
        default:
            if (mode != KeyFileMode::createIfAbsent) {
                status = KeyStatus::missing;
                break;
            }
            status = CreateKeyFile(serverDir, path, state.install_);
            if (status == KeyStatus::ok) {
                // Another process created it first: use its key.
                switch (ReadKeyFile(path, state.install_)) {
                    case ReadResult::ok: break;
                    case ReadResult::malformed: status = KeyStatus::malformed; break;
                    // Also covers a file that has vanished again since the other process made it.
                    default: status = KeyStatus::unreadable; break;
                }
            }
            break;
    }
    if (status != KeyStatus::ok && status != KeyStatus::created) {
        // A malformed file may have left some decoded bytes here.
        platform::SecureWipe(state.install_, sizeof state.install_);
        return status;
    }
    // Must be set before SetAlgorithm, which copies the key only into a loaded state.
    state.loaded_ = true;
    SetAlgorithm(state, Algorithm::rc4);
    return status;
}

KeyStatus SetInstallationKey(State& state, std::string_view hexKey) {
    state.loaded_ = false;
    platform::SecureWipe(state.key_, sizeof state.key_);
    // The exact length check also shuts out the trailing line end that ParseKey would accept from
    // a file.
    if (hexKey.size() != 2 * InstallationKeyLength || !ParseKey(hexKey, state.install_)) {
        platform::SecureWipe(state.install_, sizeof state.install_);
        return KeyStatus::malformed;
    }
    state.loaded_ = true;
    SetAlgorithm(state, Algorithm::rc4);
    return KeyStatus::ok;
}

// A choice made before a key is loaded does not last, since loading selects rc4 again. While a key
// is loaded, the entry of the current code (0 to 5) is always filled, which EncryptPassword and
// DecryptPassword rely on.
void SetAlgorithm(State& state, std::uint8_t code) {
    state.alg_ = code;
    // SetKey: every algorithm's key is the installation key, of which each
    // uses its leading bytes.
    if (code < 6 && state.loaded_) std::memcpy(state.key_[code], state.install_, 32);
}

namespace {

// Enciphers or deciphers the 32 padded bytes with the current algorithm.
void Cipher(std::uint8_t alg, const std::uint8_t* key, bool decrypt, const std::uint8_t in[PaddedLength],
            std::uint8_t out[PaddedLength]) {
    std::span<const std::uint8_t> data(in, PaddedLength);
    std::span<std::uint8_t> dest(out, PaddedLength);
    std::size_t pos = 0;
    bool ok = false;
    switch (alg) {
        case 0: {
            // RC4 is its own inverse, so decrypt is not consulted. The state is new for each call,
            // so deciphering meets the same keystream bytes as enciphering did.
            RC4::RC4state st = RC4::RC4Init(0, std::span<const std::uint8_t>(key, 16));
            ok = RC4::Encrypt(st, data, dest);
            break;
        }
        case 1:
        case 2: {
            DES::DEScontext ctx = DES::DESopen(decrypt, false, std::span<const std::uint8_t>(key, alg == 1 ? 8 : 24));
            // The 32 bytes are four whole DES blocks (two for AES), and anything other than 32
            // bytes of output counts as failure.
            ok = DES::DESEncrypt(ctx, data, dest, pos) && DES::DESfinal(ctx, dest, pos) && pos == PaddedLength;
            break;
        }
        case 3:
        case 4:
        case 5: {
            const std::uint32_t bits = alg == 3 ? 128 : alg == 4 ? 192 : 256;
            AES::AEScontext ctx = AES::AESopen(decrypt, false, bits, std::span<const std::uint8_t>(key, bits / 8));
            ok = AES::AESprocess(ctx, data, dest, pos) && AES::AESfinal(ctx, dest, pos) && pos == PaddedLength;
            break;
        }
        // ok stays false here, and key, which is null for such codes, is not touched.
        default:
            std::fputs("ERROR, unknown algorithm\n", stdout);
            break;
    }
    // Failure reaches the callers only as zero bytes: 64 '0' digits when enciphering, an empty
    // password when deciphering.
    if (!ok) std::memset(out, 0, PaddedLength);
}

}  // namespace

bool EncryptPassword(const State& state, std::string_view password, std::span<char> stored) {
    if (!state.loaded_ || stored.size() < StoredLength) return false;
    std::uint8_t padded[PaddedLength], enc[PaddedLength];
    PadPassword(password, padded);
    Cipher(state.alg_, state.alg_ < 6 ? state.key_[state.alg_] : nullptr, false, padded, enc);
    // High half first: 0xa3 is written as 'a', '3'.
    for (std::size_t i = 0; i < PaddedLength; ++i) {
        stored[2 * i] = kHex[enc[i] >> 4];
        stored[2 * i + 1] = kHex[enc[i] & 15];
    }
    if (stored.size() > StoredLength) stored[StoredLength] = '\0';
    platform::SecureWipe(padded, sizeof padded);
    platform::SecureWipe(enc, sizeof enc);
    return true;
}

// The buffer has no room for a NUL, so the length is passed to assign explicitly.
bool EncryptPassword(const State& state, std::string_view password, std::string& stored) {
    char buf[StoredLength];
    if (!EncryptPassword(state, password, std::span<char>(buf, sizeof buf))) return false;
    stored.assign(buf, sizeof buf);
    return true;
}

// The stored text is not validated: HexToBin turns whatever it gets into 32 bytes. The password
// must have been enciphered under the same key and algorithm to come back.
bool DecryptPassword(const State& state, std::string_view stored, std::span<char> password) {
    if (!state.loaded_ || password.size() < PaddedLength) return false;
    std::uint8_t enc[PaddedLength], plain[PaddedLength];
    HexToBin(stored, enc);
    Cipher(state.alg_, state.alg_ < 6 ? state.key_[state.alg_] : nullptr, true, enc, plain);
    std::size_t n = 0;
    while (n < PaddedLength && plain[n] != 0) ++n;
    std::memcpy(password.data(), plain, n);
    std::memset(password.data() + n, 0, password.size() - n);
    platform::SecureWipe(plain, sizeof plain);
    return true;
}

bool DecryptPassword(const State& state, std::string_view stored, std::string& password) {
    // The extra byte guarantees a terminating NUL even for a 32-character password, which assign
    // needs to find the end.
    char buf[PaddedLength + 1];
    if (!DecryptPassword(state, stored, std::span<char>(buf, sizeof buf))) return false;
    password.assign(buf);
    platform::SecureWipe(buf, sizeof buf);
    return true;
}

// The span points into the state and copies nothing, so it must not outlive the state, and loading
// another key changes the bytes under it.
std::span<const std::uint8_t> InstallationKey(const State& state) noexcept {
    if (!state.loaded_) return {};
    return std::span<const std::uint8_t>(state.install_, InstallationKeyLength);
}

}  // namespace PassEncrypt
