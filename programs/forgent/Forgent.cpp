// Forgent: makes the server's RSA key pair for TLS and DKIM, writes it as PEM files under keys/
// and writes BINDData.txt, the DNS TXT record that publishes the DKIM public key.
//
// The three files end their lines with LF alone, as Linux tools (DKIM signers among them)
// expect; the project's PEM readers take CR LF as well.
//
// Exit codes are listed in kUsage below. Unknown options are refused before anything is
// touched: skipping them and carrying on made "Forgent --help" replace the live key.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ASN1.h"
#include "Base64.h"
#include "BigNum.h"
#include "Profile.h"
#include "Moves.h"
#include "Paths.h"
#include "ProgName.h"
#include "ProgramOutput.h"
#include "RSAGenerate.h"
#include "RSAKeys.h"
#include "Wipe.h"

namespace {

constexpr std::uint32_t kDefaultKeyLength = 1024;
// Longer keys take very long to find, and no DKIM verifier or TLS peer takes them.
constexpr std::uint32_t kMaxKeyLength = 16384;
constexpr std::size_t kArgumentCapacity = 64;
constexpr std::size_t kRecordColumns = 70;
constexpr const char* kAlgorithmIdentifier = "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00";

enum ExitCode {
    kOk = 0,
    kUsageError = 2,
    kProfileRefused = 3,
    kWriteFailed = 4,
    kBusy = 5,
    kOutputFailed = 6,
    kKeySizeRefused = 9,
};

const char kUsage[] =
    "Usage: Forgent [-b] [BITS]\n"
    "       Forgent --help | -h | --version\n"
    "\n"
    "Makes a new RSA key pair of BITS bits (default 1024, 64 to 16384) in the server's\n"
    "directory (the current one): keys/priv.key, keys/pub.key and BINDData.txt, the DKIM\n"
    "DNS record for the selector and signing domain in Kelvor.INI or Kelvor.TNI. The\n"
    "previous files are kept as .bak files.\n"
    "\n"
    "Exit status:\n"
    "  0  the new key and record are in place\n"
    "  2  usage error (unknown option); nothing was touched\n"
    "  3  the server profile cannot be read, or its DKIM names are not DNS names\n"
    "  4  a key or record file could not be written or installed (the old set stays)\n"
    "  5  another Forgent run is working in this directory\n"
    "  6  standard output could not be written\n"
    "  9  key size refused (too small or too large) or unusable public exponent\n";

// Standard output failing (a full disk, a closed pipe) is remembered and ends the run.
bool gOutputFailed = false;
int gOutputErrno = 0;

void Say(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputs("\n", stdout);
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !gOutputFailed) {
        gOutputFailed = true;
        gOutputErrno = errno;
    }
}

void Error(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fputs("\n", stderr);
}

// A string that wipes itself: PEM text of the private key passes through one.
struct SecretText {
    std::string s;
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { platform::SecureWipe(s.data(), s.size()); }
};

struct SecretBytes {
    std::vector<std::uint8_t> v;
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { platform::SecureWipe(std::span<std::uint8_t>(v)); }
};

// ---- command line ------------------------------------------------------------------------------

struct Params {
    std::uint32_t keylength = kDefaultKeyLength;
    bool tooLarge = false;
    std::string unknown;  // the first character no form allows, as it was typed
};

// The argument text: a decimal number, or b (with or without "-", blanks allowed before the
// number) and a number; blanks separate items and a lone "-" is ignored. Any other character
// makes the command line unusable. Only the first length counts; later ones are ignored.
Params GetParams(std::string_view text) {
    Params out;
    bool haveLength = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '-' || c == 'b') {
            ++i;
            continue;
        }
        if (c >= '0' && c <= '9') {
            std::uint64_t value = 0;
            bool overflow = false;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
                value = value * 10 + std::uint64_t(text[i] - '0');
                if (value > 0xFFFFFFFFu) overflow = true, value = 0xFFFFFFFFu;
                ++i;
            }
            if (!haveLength) {
                haveLength = true;
                out.keylength = std::uint32_t(value);
                out.tooLarge = overflow || value > kMaxKeyLength;
            }
            continue;
        }
        // The whole character, when it is one, so that the message shows what was typed.
        const std::size_t n = ProgramOutput::PrintableUtf8Length(text.substr(i));
        out.unknown = std::string(text.substr(i, n == 0 ? 1 : n));
        return out;
    }
    return out;
}

// ---- PEM and record text -------------------------------------------------------------------

std::vector<std::uint8_t> HexBytes(std::string_view hex) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(std::uint8_t(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

void AppendPem(std::string& out, std::string_view label, std::string_view base64, bool emptyLine) {
    out += "-----BEGIN ";
    out += label;
    out += "-----\n";
    for (std::size_t pos = 0; pos < base64.size(); pos += 64) {
        out += base64.substr(pos, 64);
        out += "\n";
    }
    out += "-----END ";
    out += label;
    out += "-----\n";
    if (emptyLine) out += "\n";
}

// PKCS #1 RSAPrivateKey { 0, n, e, d, p, q, dp, dq, qinv } as PEM.
void PrivateKeyText(const RSAKeys::RSAKeyType& key, SecretText& pem) {
    BigNum::BN fields[9];
    fields[0] = BigNum::Zero();
    const BigNum::BN* src[] = {&key.n, &key.publicExp, &key.privateExp, &key.p,
                               &key.q, &key.dp,        &key.dq,         &key.qinv};
    for (int i = 0; i < 8; ++i) fields[i + 1] = BigNum::CopyBN(*src[i]);
    SecretBytes der;
    der.v = ASN1::ASNEncodeBNArray(fields);
    SecretText b64;
    b64.s = Base64::Encode(der.v);
    // Room for the whole text at once: a growing string would leave key text in freed memory.
    pem.s.reserve(b64.s.size() + 2 * (b64.s.size() / 64 + 1) + 128);
    AppendPem(pem.s, "RSA PRIVATE KEY", b64.s, true);
}

// SubjectPublicKeyInfo { rsaEncryption, BIT STRING { RSAPublicKey { n, e } } }: the PEM text and
// the Base64 text the DNS record carries.
void PublicKeyText(const RSAKeys::RSAKeyType& key, std::string& pem, std::string& savedKey) {
    BigNum::BN fields[2] = {BigNum::CopyBN(key.n), BigNum::CopyBN(key.publicExp)};
    std::vector<std::uint8_t> rsaKey = ASN1::ASNEncodeBNArray(fields);
    ASN1::ASNEncodeBitString(rsaKey, 0);
    const std::vector<std::uint8_t> alg = HexBytes(kAlgorithmIdentifier);
    const std::span<const std::uint8_t> parts[] = {alg, rsaKey};
    const std::vector<std::uint8_t> der = ASN1::ASNEncodeSequence(parts);
    savedKey = Base64::Encode(der);
    AppendPem(pem, "PUBLIC KEY", savedKey, false);
}

// The zone-file TXT record: quoted chunks of the key, no line carrying more than 70 characters
// before its closing quote.
std::string DnsRecordText(std::string_view selector, std::string_view domain,
                          std::string_view savedKey) {
    std::string out;
    std::string line = std::string(selector) + "._domainkey." + std::string(domain) +
                       ". 3600 IN TXT ( \"v=DKIM1; k=rsa; p=";
    std::size_t pos = 0;
    for (;;) {
        const std::size_t room = line.size() >= kRecordColumns ? 0 : kRecordColumns - line.size();
        const std::size_t take = std::min(room, savedKey.size() - pos);
        line += savedKey.substr(pos, take);
        pos += take;
        line += '"';
        if (pos >= savedKey.size()) break;
        out += line;
        out += "\n";
        line = "  \"";
    }
    out += line;
    out += " )\n";
    return out;
}

// ---- profile ------------------------------------------------------------------------------------

// A DNS name as zone files and DKIM take it: dot-separated labels of letters, digits, "-" and
// "_", each 1 to 63 characters, at most 253 in all. Anything else could break out of the
// record (quotes, blanks, parentheses, ";", line ends) or name another owner.
bool IsDnsName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label != 0;
}

struct DkimNames {
    std::string profileName;
    std::optional<std::string> selector, domain;  // empty when missing
};

// Reads $SYS/DKIMSelector and $SYS/DKIMSigning. A missing profile leaves both missing; an
// existing one that cannot be read is an error (nothing is written then).
bool ReadDkimNames(DkimNames& names, std::string& error) {
    bool useTNI = false;
    const bool decided = Profile::ChooseDefaultINI("Kelvor", useTNI);
    names.profileName = (decided && useTNI) ? "Kelvor.TNI" : "Kelvor.INI";
    if (!platform::FindCaseInsensitive(".", names.profileName)) return true;
    Profile::Handle h = Profile::OpenINIFile(names.profileName);
    if (!Profile::INIValid(h)) {
        error = "ERROR: cannot read the server profile " + names.profileName;
        const std::string& why = Profile::LastError(h);
        if (!why.empty()) error += ": " + why;
        return false;
    }
    std::string text;
    if (Profile::INIGetString(h, "$SYS", "DKIMSelector", text) && !text.empty()) names.selector = text;
    if (Profile::INIGetString(h, "$SYS", "DKIMSigning", text) && !text.empty()) names.domain = text;
    Profile::CloseINIFile(h);
    if (names.selector && !IsDnsName(*names.selector)) {
        error = "ERROR: the DKIM selector in " + names.profileName +
                " is not a valid DNS name; nothing was written";
        return false;
    }
    if (names.domain && !IsDnsName(*names.domain)) {
        error = "ERROR: the DKIM signing domain in " + names.profileName +
                " is not a valid DNS name; nothing was written";
        return false;
    }
    return true;
}

// ---- files ------------------------------------------------------------------------------------

// A complete new file written beside its final name, not yet in place.
struct Staged {
    std::string finalPath;
    std::string tempPath;
};

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

// Writes text to a new temporary file in dir (mode applied), synced to disk.
bool Stage(const std::string& dir, const std::string& name, std::string_view text, mode_t mode,
           Staged& out, std::string& error) {
    out.finalPath = platform::JoinPath(dir, name);
    std::string tmpl = platform::JoinPath(dir, "." + name + ".XXXXXX");
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) {
        error = "ERROR: cannot write " + out.finalPath + ": " + std::strerror(errno);
        return false;
    }
    out.tempPath = buf.data();
    const bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
    const int saved = errno;
    if (::close(fd) != 0 || !ok) {
        error = "ERROR: cannot write " + out.finalPath + ": " + std::strerror(ok ? errno : saved);
        ::unlink(out.tempPath.c_str());
        out.tempPath.clear();
        return false;
    }
    return true;
}

void Discard(std::vector<Staged>& staged) {
    for (Staged& s : staged)
        if (!s.tempPath.empty()) ::unlink(s.tempPath.c_str());
    staged.clear();
}

// Installing the three files as one set. Nothing is ever renamed over an existing name
// (RENAME_NOREPLACE): for each file the old .bak is moved aside, the current file becomes
// name.bak, and the new file takes the name. The whole plan is written to a journal in keys/
// before the first move, so that a failure, or a run killed half-way, is undone: by this run,
// or by the next one on start-up. Either all three new files are in place or the old three
// (with their .bak files) still are. Set-aside .bak files are deleted once the journal is.
class InstallSet {
public:
    explicit InstallSet(std::string keysDir) : journal_(JournalPath(keysDir)) {}
    InstallSet(const InstallSet&) = delete;
    InstallSet& operator=(const InstallSet&) = delete;

    static std::string JournalPath(const std::string& keysDir) {
        return platform::JoinPath(keysDir, ".forgent-install");
    }

    // Before anything moves: a .bak that is not a file (a directory, say) could be neither
    // deleted nor replaced, so the run stops here with everything untouched.
    static bool Check(const std::string& finalPath, std::string& error) {
        const std::string bak = BakPath(finalPath);
        struct stat st;
        if (::lstat(bak.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            error = "ERROR: cannot replace " + bak + ": it is not a file; nothing was changed";
            return false;
        }
        return true;
    }

    // Plans the moves of one staged file.
    bool Add(const Staged& s, std::string& error) {
        const std::string current = CurrentPath(s.finalPath);
        const std::string bak = BakPath(s.finalPath);
        struct stat st;
        if (::lstat(bak.c_str(), &st) == 0) {
            std::string aside;
            if (!ReserveName(DirOf(bak), "." + NameOf(bak) + ".aside.XXXXXX", aside, error)) return false;
            plan_.push_back({'A', bak, aside});
        }
        if (::lstat(current.c_str(), &st) == 0) plan_.push_back({'B', current, bak});
        plan_.push_back({'N', s.tempPath, current});
        dirs_.push_back(DirOf(current));
        return true;
    }

    // Journal first, then the moves. False (everything undone) on any failure.
    bool Run(std::string& error) {
        if (!WriteJournal(error)) return false;
        for (const Move& m : plan_) {
            std::string why;
            if (!platform::MoveNoReplace(m.from, m.to, &why)) {
                error = "ERROR: cannot rename " + m.from + " to " + m.to + ": " + why;
                std::string undoError;
                if (Undo(plan_, undoError)) {
                    error += "; nothing was changed";
                    ::unlink(journal_.c_str());
                } else {
                    error += "; " + undoError;
                }
                return false;
            }
        }
        for (const std::string& d : dirs_) SyncDirectory(d);
        // The new set is in place once the journal is gone; the set-aside files are garbage.
        ::unlink(journal_.c_str());
        SyncDirectory(DirOf(journal_));
        for (const Move& m : plan_)
            if (m.kind == 'A') ::unlink(m.to.c_str());
        return true;
    }

    // A journal left by a run that did not finish: put the old set back. True when there
    // was nothing to do or everything is restored.
    static bool Recover(const std::string& keysDir, bool& recovered, std::string& error) {
        recovered = false;
        const std::string journal = JournalPath(keysDir);
        std::vector<Move> plan;
        const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            RemoveStale(keysDir);
            return true;
        }
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, std::size_t(n));
        ::close(fd);
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t end = text.find('\n', pos);
            const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? text.size() : end + 1;
            const std::size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
            if (line.size() < 5 || tab1 != 1 || tab2 == std::string::npos) continue;
            plan.push_back({line[0], line.substr(2, tab2 - 2), line.substr(tab2 + 1)});
        }
        if (!Undo(plan, error)) return false;
        for (const Move& m : plan)
            if (m.kind == 'N') ::unlink(m.from.c_str());  // the unfinished run's new files
        ::unlink(journal.c_str());
        RemoveStale(keysDir);
        recovered = true;
        return true;
    }

    // Files of a run killed before its journal was written (staged new files) or after it
    // was removed (set-aside .bak files): private key text among them, so they do not stay.
    static void RemoveStale(const std::string& keysDir) {
        const struct {
            std::string dir;
            std::vector<std::string> names;
        } places[] = {{keysDir, {"priv.key", "pub.key", "priv.key.bak.aside", "pub.key.bak.aside", ".forgent-install"}},
                      {".", {"BINDData.txt", "BINDData.txt.bak.aside"}}};
        for (const auto& place : places) {
            DIR* d = ::opendir(place.dir.c_str());
            if (d == nullptr) continue;
            std::vector<std::string> stale;
            while (const dirent* e = ::readdir(d)) {
                const std::string_view name(e->d_name);
                for (const std::string& base : place.names) {
                    const std::string head = "." + base + ".";
                    if (name.size() == head.size() + 6 && name.substr(0, head.size()) == head) {
                        stale.emplace_back(name);
                    }
                }
            }
            ::closedir(d);
            for (const std::string& name : stale) ::unlink(platform::JoinPath(place.dir, name).c_str());
        }
    }

private:
    struct Move {
        char kind;  // A: old .bak set aside, B: current becomes .bak, N: new file takes the name
        std::string from, to;
    };

    static std::string DirOf(const std::string& path) {
        const auto slash = path.find_last_of('/');
        return slash == std::string::npos ? "." : path.substr(0, slash);
    }
    static std::string NameOf(const std::string& path) {
        const auto slash = path.find_last_of('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    static std::string CurrentPath(const std::string& finalPath) {
        return platform::ResolvePath(DirOf(finalPath), NameOf(finalPath));
    }
    static std::string BakPath(const std::string& finalPath) {
        return platform::ResolvePath(DirOf(finalPath), NameOf(finalPath) + ".bak");
    }

    // A fresh unused name in dir (reserved by mkdtemp, released at once: the move that takes
    // it would not replace anything anyway).
    static bool ReserveName(const std::string& dir, const std::string& pattern, std::string& out,
                            std::string& error) {
        std::string tmpl = platform::JoinPath(dir, pattern);
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) {
            error = "ERROR: cannot write to the directory " + dir + ": " + std::strerror(errno);
            return false;
        }
        ::rmdir(buf.data());
        out = buf.data();
        return true;
    }

    // Moves undone from the last to the first. A move happened when its target exists and
    // its source does not (every name in the plan is used once, and nothing replaces).
    static bool Undo(const std::vector<Move>& plan, std::string& error) {
        bool ok = true;
        for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
            struct stat st;
            const bool toExists = ::lstat(it->to.c_str(), &st) == 0;
            const bool fromExists = ::lstat(it->from.c_str(), &st) == 0;
            if (!toExists || fromExists) continue;
            std::string why;
            if (!platform::MoveNoReplace(it->to, it->from, &why)) {
                error = "ERROR: cannot restore " + it->from + " from " + it->to + ": " + why;
                ok = false;
            }
        }
        return ok;
    }

    bool WriteJournal(std::string& error) {
        std::string text;
        for (const Move& m : plan_) text += std::string(1, m.kind) + "\t" + m.from + "\t" + m.to + "\n";
        Staged j;
        if (!Stage(DirOf(journal_), NameOf(journal_), text, 0600, j, error)) return false;
        std::string why;
        if (!platform::MoveNoReplace(j.tempPath, journal_, &why)) {
            ::unlink(j.tempPath.c_str());
            error = "ERROR: cannot write " + journal_ + ": " + why + "; nothing was changed";
            return false;
        }
        SyncDirectory(DirOf(journal_));
        return true;
    }

    static void SyncDirectory(const std::string& dir) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        (void)::fsync(fd);
        ::close(fd);
    }

    std::string journal_;
    std::vector<Move> plan_;
    std::vector<std::string> dirs_;
};

std::string KeysDirectory() {
    if (auto existing = platform::FindCaseInsensitive(".", "keys")) return *existing;
    return "keys";
}

// keys must be a directory that we can write in, and so must the current directory. When
// keys is missing, the reason is why it could not be made (mkdirErrno), not that it is missing.
bool CheckWritable(const std::string& keysDir, int mkdirErrno, std::string& error) {
    struct stat st;
    if (::stat(keysDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        int why = ENOTDIR;
        if (::stat(keysDir.c_str(), &st) != 0) why = mkdirErrno != 0 && mkdirErrno != EEXIST ? mkdirErrno : errno;
        error = "ERROR: cannot write to the directory " + keysDir + ": " + std::strerror(why);
        return false;
    }
    for (const std::string& d : {keysDir, std::string(".")}) {
        if (::access(d.c_str(), W_OK | X_OK) != 0) {
            error = "ERROR: cannot write to the directory " + d + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// ---- one run at a time ----------------------------------------------------------------------

// An exclusive lock on the server directory itself, held from before the recovery of an
// earlier run's journal to the end: two runs at once would undo each other's journal and
// leave keys from different pairs in place.
class DirectoryLock {
public:
    DirectoryLock() = default;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }

    // Waits up to `patience` for a run that holds it. FALSE with a reason otherwise.
    bool Take(std::chrono::milliseconds patience, bool& busy, std::string& error) {
        busy = false;
        fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            error = std::string("ERROR: cannot open the current directory: ") + std::strerror(errno);
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error = std::string("ERROR: cannot lock the current directory: ") + std::strerror(errno);
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        busy = true;
        error = "ERROR: another Forgent run is working in this directory; nothing was changed";
        return false;
    }

private:
    int fd_ = -1;
};

// A dot on standard error every few seconds while a long key is searched for, when someone
// is watching a terminal; nothing otherwise.
class Ticker {
public:
    Ticker() {
        if (::isatty(2) == 1) thread_ = std::thread([this] { Run(); });
    }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;
    ~Ticker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        bool ticked = false;
        while (!wake_.wait_for(lock, std::chrono::seconds(5), [this] { return stop_; })) {
            std::fputc('.', stderr);
            ticked = true;
        }
        if (ticked) std::fputc('\n', stderr);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// ---- the run -------------------------------------------------------------------------------------

int Run(const Params& params) {
    DirectoryLock lock;
    {
        bool busy = false;
        std::string error;
        if (!lock.Take(std::chrono::seconds(5), busy, error)) {
            Error(error);
            return busy ? kBusy : kWriteFailed;
        }
    }
    const std::string keysDir = KeysDirectory();
    const int mkdirErrno = ::mkdir(keysDir.c_str(), 0755) == 0 ? 0 : errno;
    {
        // A run that was killed while installing its files left a journal: the old files
        // go back in place before anything else.
        bool recovered = false;
        std::string error;
        if (!InstallSet::Recover(keysDir, recovered, error)) {
            Error(error);
            return kWriteFailed;
        }
        if (recovered) Say("An interrupted run was undone: the previous key files are back in place");
    }

    if (params.tooLarge) {
        Error("ERROR: specified key size is too large.");
        return kKeySizeRefused;
    }
    if (params.keylength < 64) {
        Error("ERROR: specified key size is too small.");
        return kKeySizeRefused;
    }

    // Everything that can refuse the run is checked before the long key search.
    DkimNames names;
    {
        std::string error;
        if (!ReadDkimNames(names, error)) {
            Error(error);
            return kProfileRefused;
        }
        if (!CheckWritable(keysDir, mkdirErrno, error)) {
            Error(error);
            return kWriteFailed;
        }
        for (const std::string& path : {platform::JoinPath(keysDir, "priv.key"),
                                         platform::JoinPath(keysDir, "pub.key"),
                                         platform::JoinPath(".", "BINDData.txt")}) {
            if (!InstallSet::Check(path, error)) {
                Error(error);
                return kWriteFailed;
            }
        }
    }

    // CreateTheKey
    Say("Generating an RSA key, please be patient");
    if (params.keylength >= 4096)
        Say("A key of " + std::to_string(params.keylength) + " bits may take several minutes");
    // Output that goes nowhere is found out before the key is made, so nothing changes.
    if (gOutputFailed) return kOutputFailed;
    const std::time_t t0 = std::time(nullptr);
    RSAKeys::RSAKeyType key;
    std::uint32_t bits = 0;
    {
        const Ticker ticker;
        for (;;) {
            key = RSAGenerate::RSA_Generate(params.keylength, stdout);
            if (RSAKeys::IsNilKey(key)) return kKeySizeRefused;
            bits = BigNum::Nbits(key.n);
            if (bits == params.keylength) break;
            Say("Key length too short, trying again");
        }
    }
    std::time_t t1 = std::time(nullptr);
    Say("Key length is " + std::to_string(bits) + " significant bits");
    if (bits < 368)
        Say("WARNING: at least 368 bits are needed to create a RSASSA-PKCS1-V1_5 signature");
    if (t0 > t1) t1 = t0;
    Say("Generation took " + std::to_string(static_cast<long long>(t1 - t0)) + " seconds");

    std::vector<Staged> staged(3);
    std::string error;
    std::string savedKey;
    {
        SecretText priv;
        PrivateKeyText(key, priv);
        std::string pub;
        PublicKeyText(key, pub, savedKey);
        RSAKeys::DiscardKey(key);
        if (!Stage(keysDir, "priv.key", priv.s, 0600, staged[0], error) ||
            !Stage(keysDir, "pub.key", pub, 0644, staged[1], error)) {
            Error(error);
            Discard(staged);
            return kWriteFailed;
        }
    }

    // MakeDNSentry
    const std::string selector = names.selector.value_or("default");
    const std::string domain = names.domain.value_or("localhost");
    if (!names.selector)
        Say("WARNING: No selector in " + names.profileName + ", assuming 'default'");
    if (!names.domain)
        Say("WARNING: No signing domain in " + names.profileName + ", assuming 'localhost'");
    const std::string record = DnsRecordText(selector, domain, savedKey);
    if (!Stage(".", "BINDData.txt", record, 0644, staged[2], error)) {
        Error(error);
        Discard(staged);
        return kWriteFailed;
    }
    InstallSet set(keysDir);
    bool ok = true;
    for (const Staged& s : staged) ok = ok && InstallSet::Check(s.finalPath, error);
    for (const Staged& s : staged) ok = ok && set.Add(s, error);
    ok = ok && set.Run(error);
    if (!ok) {
        Error(error);
        Discard(staged);
        return kWriteFailed;
    }
    Say("The BIND record is in BINDData.txt");
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = ProgramOutput::HelpOrVersion(argc, argv, "Forgent", kUsage, ProgName::GetProgramName(), kOutputFailed))
        return *answered;
    // The original took its arguments as one text of at most 64 characters.
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) text += ' ';
        text += argv[i];
    }
    if (text.size() > kArgumentCapacity) text.resize(kArgumentCapacity);
    const Params params = GetParams(text);
    if (!params.unknown.empty()) {
        Error("Unknown option " + ProgramOutput::Escaped(params.unknown));
        std::fputs(kUsage, stderr);
        return kUsageError;
    }
    BigNum::Init();
    const int status = Run(params);
    if (!ProgramOutput::StdoutDelivered("Forgent", gOutputErrno)) return kOutputFailed;
    return status;
}
