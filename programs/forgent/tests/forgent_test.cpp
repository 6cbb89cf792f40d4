// Forgent as a user runs it: in a fresh server directory, with OpenSSL's command-line tool as
// the judge of the key files. Key lengths above 2049 bits are skipped in sanitizer builds
// (slow there) unless KELVOR_SLOW_TESTS=1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "Base64.h"
#include "BigNum.h"
#include "Profile.h"
#include "RSAKeys.h"
#include "TLSCertificates.h"
#include "TempFolder.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

bool SlowTestsWanted() {
    const char* v = std::getenv("KELVOR_SLOW_TESTS");
    return !kSanitizerBuild || (v && std::string(v) == "1");
}

std::string ProgramPath() {
    const char* bin = std::getenv("KELVOR_BIN_DIR");
    return std::string(bin ? bin : ".") + "/Forgent";
}

struct Result {
    int exitCode = -1;
    std::string output;
};

// Runs argv in dir with stdout and stderr captured; killed after a generous limit so that a
// fault can never hang the suite.
Result RunIn(const fs::path& dir, const std::vector<std::string>& argv) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        if (chdir(dir.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipefd[1]);
    Result r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    char buf[4096];
    for (;;) {
        pollfd p{pipefd[0], POLLIN, 0};
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())
                                 .count());
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&p, 1, left) <= 0) continue;
        const ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        r.output.append(buf, std::size_t(n));
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

Result Forgent(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), ProgramPath());
    return RunIn(dir, args);
}

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lines ended by LF (a CR would stay in the line and fail the layout checks).
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

class ServerDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        dir_ = folder_.path();
    }
    void WriteProfile(const std::string& name, const std::string& selector,
                      const std::string& domain) {
        Profile::Handle h = Profile::CreateINIFile((dir_ / name).string());
        ASSERT_TRUE(Profile::INIValid(h)) << Profile::LastError(h);
        if (!selector.empty()) {
            ASSERT_TRUE(Profile::INIPutString(h, "$SYS", "DKIMSelector", selector));
        }
        if (!domain.empty()) {
            ASSERT_TRUE(Profile::INIPutString(h, "$SYS", "DKIMSigning", domain));
        }
        Profile::CloseINIFile(h);
    }
    // No key or record file, and no temporary left behind.
    void ExpectNothingWritten() {
        EXPECT_FALSE(fs::exists(dir_ / "BINDData.txt"));
        std::error_code ec;
        if (fs::is_directory(dir_ / "keys", ec)) {
            EXPECT_TRUE(fs::is_empty(dir_ / "keys", ec)) << "keys/ is not empty";
        }
        for (const auto& e : fs::directory_iterator(dir_, ec))
            EXPECT_NE(e.path().filename().string().rfind(".BINDData", 0), 0u) << e.path();
    }
    kelvortest::TempFolder folder_{"forgent-test"};
    fs::path dir_;
};

// The public key DER as OpenSSL derives it from the private key file.
std::string PublicDerFromPrivate(const fs::path& dir) {
    Result r = RunIn(dir, {"openssl", "pkey", "-in", "keys/priv.key", "-pubout", "-outform", "DER",
                           "-out", "derived.der"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return ReadFile(dir / "derived.der");
}

std::string PublicDerFromPubKey(const fs::path& dir) {
    Result r = RunIn(dir, {"openssl", "pkey", "-pubin", "-in", "keys/pub.key", "-outform", "DER",
                           "-out", "pub.der"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return ReadFile(dir / "pub.der");
}

int ModulusBits(const fs::path& dir) {
    Result r = RunIn(dir, {"openssl", "rsa", "-in", "keys/priv.key", "-noout", "-text"});
    const std::size_t at = r.output.find("Private-Key: (");
    if (at == std::string::npos) return -1;
    return std::atoi(r.output.c_str() + at + 14);
}

// The key characters of the p= text, joined across the record's lines.
std::string RecordKey(const std::string& record) {
    std::string key;
    bool first = true;
    for (const std::string& line : Lines(record)) {
        std::size_t start;
        if (first) {
            start = line.find("p=");
            if (start == std::string::npos) return "";
            start += 2;
            first = false;
        } else {
            start = line.find('"') + 1;
        }
        const std::size_t end = line.find('"', start);
        key += line.substr(start, end - start);
    }
    return key;
}

void ExpectPemLayout(const std::string& text, const std::string& label, bool emptyLineAfter) {
    std::vector<std::string> lines = Lines(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "-----BEGIN " + label + "-----");
    const std::size_t footer = emptyLineAfter ? lines.size() - 2 : lines.size() - 1;
    EXPECT_EQ(lines[footer], "-----END " + label + "-----");
    if (emptyLineAfter) {
        EXPECT_EQ(lines.back(), "");
    }
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos) << label << ": lines end with LF alone";
    for (std::size_t i = 1; i + 1 < footer; ++i) EXPECT_EQ(lines[i].size(), 64u) << label << " line " << i;
    EXPECT_LE(lines[footer - 1].size(), 64u);
    EXPECT_GT(lines[footer - 1].size(), 0u);
}

class KeySizes : public ServerDir, public ::testing::WithParamInterface<int> {};

TEST_P(KeySizes, KeyFilesAndRecordAreConsistent) {
    const int bits = GetParam();
    if (bits > 2049 && !SlowTestsWanted())
        GTEST_SKIP() << "sanitizer build: set KELVOR_SLOW_TESTS=1 for keys above 2049 bits";
    WriteProfile("Kelvor.INI", "sel", "example.com");
    Result r = Forgent(dir_, {std::to_string(bits)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Key length is " + std::to_string(bits) + " significant bits"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("The BIND record is in BINDData.txt\n"), std::string::npos);
    EXPECT_EQ(r.output.find("WARNING: No"), std::string::npos);

    Result check = RunIn(dir_, {"openssl", "rsa", "-check", "-in", "keys/priv.key", "-noout"});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_EQ(ModulusBits(dir_), bits);
    const std::string der = PublicDerFromPrivate(dir_);
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(PublicDerFromPubKey(dir_), der);

    const std::string record = ReadFile(dir_ / "BINDData.txt");
    EXPECT_EQ(RecordKey(record), Base64::Encode(std::span<const std::uint8_t>(
                                     reinterpret_cast<const std::uint8_t*>(der.data()), der.size())));
    std::vector<std::string> lines = Lines(record);
    EXPECT_EQ(lines.front().rfind("sel._domainkey.example.com. 3600 IN TXT ( \"v=DKIM1; k=rsa; p=", 0),
              0u);
    for (const std::string& l : lines) EXPECT_LE(l.size(), 71u + (&l == &lines.back() ? 2 : 0)) << l;
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("  \"", 0), 0u);
    EXPECT_EQ(lines.back().substr(lines.back().size() - 3), "\" )");
    EXPECT_EQ(record.find('\r'), std::string::npos) << "BINDData.txt: lines end with LF alone";

    ExpectPemLayout(ReadFile(dir_ / "keys/priv.key"), "RSA PRIVATE KEY", true);
    ExpectPemLayout(ReadFile(dir_ / "keys/pub.key"), "PUBLIC KEY", false);
    struct stat st;
    ASSERT_EQ(stat((dir_ / "keys/priv.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Bits, KeySizes, ::testing::Values(512, 1024, 1025, 2048, 2049, 3000, 4096));

TEST_F(ServerDir, CommandLineForms) {
    struct Case {
        std::vector<std::string> args;
        int bits;
    } cases[] = {
        {{"-b", "512"}, 512}, {{"b512"}, 512},     {{"-b512"}, 512},
        {{"  512"}, 512},     {{"-", "520"}, 520},
        {{"512", "1024"}, 512} /* only the first length counts */,
        {{}, 1024},
    };
    for (const Case& c : cases) {
        Result r = Forgent(dir_, c.args);
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        ASSERT_EQ(r.exitCode, 0) << shown << r.output;
        EXPECT_EQ(ModulusBits(dir_), c.bits) << shown;
    }
    Result r = Forgent(dir_, {"256"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.output.find("WARNING: at least 368 bits are needed to create a RSASSA-PKCS1-V1_5 "
                            "signature\n"),
              std::string::npos);
    r = Forgent(dir_, {"368"});
    EXPECT_EQ(r.output.find("WARNING: at least 368"), std::string::npos);
}

TEST_F(ServerDir, KeySizesRefused) {
    struct Case {
        const char* arg;
        const char* message;
    } cases[] = {
        {"63", "ERROR: specified key size is too small.\n"},
        {"0", "ERROR: specified key size is too small.\n"},
        {"16385", "ERROR: specified key size is too large.\n"},
        {"99999999999999", "ERROR: specified key size is too large.\n"},
    };
    for (const Case& c : cases) {
        Result r = Forgent(dir_, {c.arg});
        EXPECT_EQ(r.exitCode, 9) << c.arg;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arg << ": " << r.output;
        ExpectNothingWritten();
    }
}

TEST_F(ServerDir, SecondRunKeepsTheFirstAsBackup) {
    WriteProfile("Kelvor.INI", "s1", "example.org");
    ASSERT_EQ(Forgent(dir_, {"512"}).exitCode, 0);
    const std::string priv1 = ReadFile(dir_ / "keys/priv.key");
    const std::string pub1 = ReadFile(dir_ / "keys/pub.key");
    const std::string rec1 = ReadFile(dir_ / "BINDData.txt");
    ASSERT_EQ(Forgent(dir_, {"512"}).exitCode, 0);
    EXPECT_EQ(ReadFile(dir_ / "keys/priv.key.bak"), priv1);
    EXPECT_EQ(ReadFile(dir_ / "keys/pub.key.bak"), pub1);
    EXPECT_EQ(ReadFile(dir_ / "BINDData.txt.bak"), rec1);
    EXPECT_NE(ReadFile(dir_ / "keys/priv.key"), priv1);
    const std::string priv2 = ReadFile(dir_ / "keys/priv.key");
    ASSERT_EQ(Forgent(dir_, {"512"}).exitCode, 0);
    EXPECT_EQ(ReadFile(dir_ / "keys/priv.key.bak"), priv2) << "an older .bak is replaced";
    struct stat st;
    ASSERT_EQ(stat((dir_ / "keys/priv.key.bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServerDir, MissingProfileFallsBack) {
    Result r = Forgent(dir_, {"512"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("WARNING: No selector in Kelvor.INI, assuming 'default'\n"),
              std::string::npos);
    EXPECT_NE(r.output.find("WARNING: No signing domain in Kelvor.INI, assuming 'localhost'\n"),
              std::string::npos);
    EXPECT_EQ(ReadFile(dir_ / "BINDData.txt")
                  .rfind("default._domainkey.localhost. 3600 IN TXT ( \"v=DKIM1; k=rsa; p=", 0),
              0u);
}

TEST_F(ServerDir, TextProfileIsUsedWhenItIsTheOnlyOne) {
    WriteProfile("Kelvor.TNI", "", "mail.example.net");
    Result r = Forgent(dir_, {"512"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("WARNING: No selector in Kelvor.TNI, assuming 'default'\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("No signing domain"), std::string::npos);
    EXPECT_EQ(ReadFile(dir_ / "BINDData.txt").rfind("default._domainkey.mail.example.net. ", 0), 0u);
}

TEST_F(ServerDir, LongNamesPutTheWholeKeyOnContinuationLines) {
    const std::string selector(30, 's');
    const std::string domain = std::string(20, 'd') + ".example.com";
    WriteProfile("Kelvor.INI", selector, domain);
    ASSERT_EQ(Forgent(dir_, {"512"}).exitCode, 0);
    std::vector<std::string> lines = Lines(ReadFile(dir_ / "BINDData.txt"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), "p=\"") << "empty first chunk: " << lines[0];
    const std::string der = PublicDerFromPubKey(dir_);
    EXPECT_EQ(RecordKey(ReadFile(dir_ / "BINDData.txt")),
              Base64::Encode(std::span<const std::uint8_t>(
                  reinterpret_cast<const std::uint8_t*>(der.data()), der.size())));
}

TEST_F(ServerDir, DamagedProfileIsReportedAndNothingWritten) {
    std::ofstream(dir_ / "Kelvor.INI") << "this is not a profile";
    Result r = Forgent(dir_, {"512"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.output.find("ERROR: cannot read the server profile Kelvor.INI"), std::string::npos)
        << r.output;
    ExpectNothingWritten();
}

TEST_F(ServerDir, UnsafeNamesFromTheProfileAreRefused) {
    struct Case {
        const char* selector;
        const char* domain;
        const char* what;
    } cases[] = {
        {"../x", "example.com", "selector"},
        {"a\"b", "example.com", "selector"},
        {"sel ( evil", "example.com", "selector"},
        {"sel\r\nevil", "example.com", "selector"},
        {"sel", "example.com; x", "signing domain"},
        {"sel", "example..com", "signing domain"},
        {"sel", "example.com.", "signing domain"},
        {"sel", "ex/ample.com", "signing domain"},
    };
    for (const Case& c : cases) {
        fs::remove(dir_ / "Kelvor.INI");
        WriteProfile("Kelvor.INI", c.selector, c.domain);
        Result r = Forgent(dir_, {"512"});
        EXPECT_EQ(r.exitCode, 3) << c.selector << " / " << c.domain;
        EXPECT_NE(r.output.find(std::string("ERROR: the DKIM ") + c.what + " in Kelvor.INI is not a "
                                "valid DNS name"),
                  std::string::npos)
            << r.output;
        ExpectNothingWritten();
    }
}

TEST_F(ServerDir, KeysPathThatIsAFile) {
    std::ofstream(dir_ / "keys") << "not a directory";
    Result r = Forgent(dir_, {"512"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.output.find("ERROR: cannot write to the directory keys"), std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(dir_ / "BINDData.txt"));
    EXPECT_EQ(ReadFile(dir_ / "keys"), "not a directory");
}

// Runs Forgent in dir as an unprivileged user: through setpriv when we are root (permissions
// do not stop root), directly otherwise. Empty when that is not possible here.
std::optional<Result> ForgentUnprivileged(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) return std::nullopt;
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argv.push_back(ProgramPath());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunIn(dir, argv);
}

TEST_F(ServerDir, KeysDirectoryWithoutWritePermission) {
    fs::create_directory(dir_ / "keys");
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(dir_ / "keys", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    std::optional<Result> r = ForgentUnprivileged(dir_, {"512"});
    if (!r) GTEST_SKIP() << "running as root without setpriv: cannot run as an unprivileged user";
    EXPECT_EQ(r->exitCode, 4);
    EXPECT_NE(r->output.find("ERROR: cannot write to the directory keys: Permission denied"),
              std::string::npos)
        << r->output;
    ExpectNothingWritten();
}

// A server directory the user cannot write: keys/ cannot be made, and the message says why
// (permission denied), not that keys/ is missing.
TEST_F(ServerDir, UnwritableServerDirectoryNamesTheRealCause) {
    const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir_, readOnly);
    std::optional<Result> r = ForgentUnprivileged(dir_, {"512"});
    if (!r) GTEST_SKIP() << "running as root without setpriv: cannot run as an unprivileged user";
    EXPECT_EQ(r->exitCode, 4);
    EXPECT_NE(r->output.find("ERROR: cannot write to the directory keys: Permission denied"),
              std::string::npos)
        << r->output;
    EXPECT_EQ(r->output.find("No such file"), std::string::npos) << r->output;
    EXPECT_FALSE(fs::exists(dir_ / "keys"));
}

// Every entry below dir (dot files included) with its content; directories as "<dir>".
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        out[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path());
    }
    return out;
}

// A .bak that cannot be replaced (here a directory) stops the run before anything moves: the
// key is not replaced behind the administrator's back.
TEST_F(ServerDir, BackupThatCannotBeReplacedStopsTheRun) {
    WriteProfile("Kelvor.INI", "sel", "example.com");
    for (const char* bak : {"keys/priv.key.bak", "keys/pub.key.bak", "BINDData.txt.bak"}) {
        fs::remove_all(dir_ / "keys");
        fs::remove_all(dir_ / "BINDData.txt");
        fs::remove_all(dir_ / "BINDData.txt.bak");
        ASSERT_EQ(Forgent(dir_, {"512"}).exitCode, 0);
        fs::create_directory(dir_ / bak);
        std::ofstream(dir_ / bak / "kept") << "the administrator's";
        const auto before = Snapshot(dir_);
        Result r = Forgent(dir_, {"512"});
        EXPECT_EQ(r.exitCode, 4) << bak << ": " << r.output;
        EXPECT_NE(r.output.find(std::string("ERROR: cannot replace ") ), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(std::string(bak) + ": it is not a file"), std::string::npos) << r.output;
        EXPECT_EQ(Snapshot(dir_), before) << bak << ": every old file stays in place";
    }
}

// A failure after some of the three files are installed undoes those: the old key, public key
// and record stay together, with their .bak files. A file made immutable cannot be renamed,
// even by root, which makes the second or the third install fail.
TEST_F(ServerDir, FailedInstallLeavesTheOldSet) {
    WriteProfile("Kelvor.INI", "sel", "example.com");
    ASSERT_EQ(Forgent(dir_, {"512"}).exitCode, 0);
    ASSERT_EQ(Forgent(dir_, {"512"}).exitCode, 0);  // .bak files exist too
    for (const char* locked : {"keys/pub.key", "BINDData.txt"}) {
        const std::string path = (dir_ / locked).string();
        Result lock = RunIn(dir_, {"chattr", "+i", path});
        if (lock.exitCode != 0)
            GTEST_SKIP() << "chattr +i is not possible here (needs root and ext2/3/4): " << lock.output;
        const auto before = Snapshot(dir_);
        Result r = Forgent(dir_, {"512"});
        RunIn(dir_, {"chattr", "-i", path});
        EXPECT_EQ(r.exitCode, 4) << locked << ": " << r.output;
        EXPECT_NE(r.output.find("ERROR: cannot rename"), std::string::npos) << r.output;
        EXPECT_EQ(Snapshot(dir_), before) << locked << ": the old set stays in place";
    }
    Result r = Forgent(dir_, {"512"});
    EXPECT_EQ(r.exitCode, 0) << "a later run installs normally: " << r.output;
}

// strace can trace and inject faults here (not in every container).
bool StraceUsable(const fs::path& dir) {
    return RunIn(dir, {"strace", "-f", "-o", "/dev/null", "-e", "inject=renameat2:error=EIO:when=1", "true"})
               .exitCode == 0;
}

// A run killed at any point of installing (before its journal, or after any of the nine
// moves) is undone by the next run, which puts back the old key, public key and record with
// their .bak files and leaves no stray file (staged keys included) behind. The kill comes from
// outside: strace kills the run at its n-th rename, before that rename happens (the first
// rename installs the journal, the nine moves follow).
TEST_F(ServerDir, KilledInstallIsUndoneByTheNextRun) {
    if (!StraceUsable(dir_)) GTEST_SKIP() << "strace cannot trace processes here";
    WriteProfile("Kelvor.INI", "sel", "example.com");
    ASSERT_EQ(Forgent(dir_, {"512"}).exitCode, 0);
    ASSERT_EQ(Forgent(dir_, {"512"}).exitCode, 0);  // .bak files exist too: nine moves
    const auto before = Snapshot(dir_);
    for (int stop = 0; stop <= 9; ++stop) {
        Result killed = RunIn(dir_, {"strace", "-f", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                                     "inject=renameat2:error=EIO:signal=SIGKILL:when=" + std::to_string(stop + 1),
                                     ProgramPath(), "512"});
        ASSERT_NE(killed.exitCode, 0) << "stop " << stop << ": " << killed.output;
        ASSERT_EQ(killed.output.find("The BIND record is in"), std::string::npos) << "stop " << stop;
        if (stop > 0) {
            EXPECT_NE(Snapshot(dir_), before) << "stop " << stop << ": the run had begun to move files";
        }
        Result next = Forgent(dir_, {"63"});  // recovers, then refuses the size: no new files
        EXPECT_EQ(next.exitCode, 9) << next.output;
        EXPECT_EQ(next.output.find("interrupted run was undone") != std::string::npos, stop > 0) << next.output;
        EXPECT_EQ(Snapshot(dir_), before) << "stop " << stop;
    }
}

// Standard output and standard error kept apart, for the checks of where a message goes.
struct SplitResult {
    int exitCode = -1;
    std::string out, err;
};

SplitResult ForgentSplit(const fs::path& dir, const std::vector<std::string>& args,
                         const char* stdoutPath = nullptr) {
    const fs::path outFile = fs::temp_directory_path() / ("forgent-out-" + std::to_string(getpid()));
    const fs::path errFile = fs::temp_directory_path() / ("forgent-err-" + std::to_string(getpid()));
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(stdoutPath ? stdoutPath : outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<std::string> argv = {ProgramPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    SplitResult r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!stdoutPath) r.out = ReadFile(outFile);
    r.err = ReadFile(errFile);
    fs::remove(outFile);
    fs::remove(errFile);
    return r;
}

// Help and version answer at once; anything the command line does not allow is refused with
// the usage text on standard error, before any file or directory is made. (Once, --help was
// read as the letters h, e, l, p to skip, and made a new key.)
TEST_F(ServerDir, CommandLineRefusalsTouchNothing) {
    WriteProfile("Kelvor.INI", "sel", "example.com");
    const auto before = Snapshot(dir_);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* out;  // must appear on stdout
        const char* err;  // must appear on stderr
    } cases[] = {
        {{"--help"}, 0, "Exit status:\n", ""},
        {{"-h"}, 0, "Usage: Forgent", ""},
        {{"512", "--help"}, 0, "Usage: Forgent", ""},
        {{"--version"}, 0, "Forgent (Kelvor ", ""},
        {{"-x", "520"}, 2, "", "Unknown option x\nUsage: Forgent"},
        {{"--frobnicate"}, 2, "", "Unknown option f\n"},
        {{"\xff""512"}, 2, "", "Unknown option \\xff\n"},
        {{"\x1b[2J"}, 2, "", "Unknown option \\x1b\n"},
        {{"\xc3\xa9"}, 2, "", "Unknown option \xc3\xa9\n"},
    };
    for (const Case& c : cases) {
        const SplitResult r = ForgentSplit(dir_, c.args);
        const std::string shown = c.args.front();
        EXPECT_EQ(r.exitCode, c.exitCode) << shown << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << shown << ": " << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << ": " << r.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(r.err, "") << shown;
        } else {
            EXPECT_EQ(r.out, "") << shown;
            EXPECT_NE(r.err.find("  2  usage error"), std::string::npos) << "usage with the exit codes";
        }
        EXPECT_EQ(Snapshot(dir_), before) << shown;
    }
}

// Errors go to standard error; output that cannot be written is a failure, found before the
// key is made.
TEST_F(ServerDir, ErrorsOnStderrAndLostOutputIsAFailure) {
    std::ofstream(dir_ / "Kelvor.INI") << "this is not a profile";
    SplitResult r = ForgentSplit(dir_, {"512"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("ERROR: cannot read the server profile"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    fs::remove(dir_ / "Kelvor.INI");

    r = ForgentSplit(dir_, {"512"}, "/dev/full");
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_NE(r.err.find("Forgent: cannot write to standard output: No space left on device"),
              std::string::npos)
        << r.err;
    ExpectNothingWritten();
    r = ForgentSplit(dir_, {"--help"}, "/dev/full");
    EXPECT_EQ(r.exitCode, 6) << r.err;
}

// A run waits for one that holds the directory, and gives up with its own exit status when
// that takes too long; nothing is touched then.
TEST_F(ServerDir, SecondRunWaitsThenRefuses) {
    const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    SplitResult r = ForgentSplit(dir_, {"512"});
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("another Forgent run is working in this directory"), std::string::npos) << r.err;
    ExpectNothingWritten();

    std::thread release([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        close(fd);
    });
    r = ForgentSplit(dir_, {"512"});
    release.join();
    EXPECT_EQ(r.exitCode, 0) << "a run held briefly is waited for: " << r.err;
}

// Every key file and the record's p= text belong to one key: the private key's public half
// equals pub.key and the record.
void ExpectOneKey(const fs::path& dir, const char* priv, const char* pub, const char* record,
                  const std::string& what) {
    Result a = RunIn(dir, {"openssl", "pkey", "-in", priv, "-pubout", "-outform", "DER", "-out", "a.der"});
    Result b = RunIn(dir, {"openssl", "pkey", "-pubin", "-in", pub, "-outform", "DER", "-out", "b.der"});
    ASSERT_EQ(a.exitCode, 0) << what << a.output;
    ASSERT_EQ(b.exitCode, 0) << what << b.output;
    const std::string der = ReadFile(dir / "a.der");
    EXPECT_EQ(ReadFile(dir / "b.der"), der) << what << ": " << priv << " and " << pub;
    EXPECT_EQ(RecordKey(ReadFile(dir / record)),
              Base64::Encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(der.data()),
                                                           der.size())))
        << what << ": " << record;
    fs::remove(dir / "a.der");
    fs::remove(dir / "b.der");
}

// Two runs at once in one directory: each either installs its whole set or stays out. Before
// the lock, each run's recovery undid the other's journal, leaving keys of different pairs.
TEST_F(ServerDir, ConcurrentRunsLeaveOneConsistentSet) {
    WriteProfile("Kelvor.INI", "sel", "example.com");
    ASSERT_EQ(Forgent(dir_, {"256"}).exitCode, 0);
    for (int pair = 0; pair < 50; ++pair) {
        Result r1, r2;
        std::thread other([&] { r2 = Forgent(dir_, {"256"}); });
        r1 = Forgent(dir_, {"256"});
        other.join();
        for (const Result* r : {&r1, &r2}) {
            EXPECT_TRUE(r->exitCode == 0 || r->exitCode == 5) << "pair " << pair << ": " << r->output;
        }
        const std::string what = "pair " + std::to_string(pair);
        ExpectOneKey(dir_, "keys/priv.key", "keys/pub.key", "BINDData.txt", what);
        ExpectOneKey(dir_, "keys/priv.key.bak", "keys/pub.key.bak", "BINDData.txt.bak", what + " (.bak)");
        EXPECT_FALSE(fs::exists(dir_ / "keys/.forgent-install")) << what;
        if (HasFailure()) break;
    }
}

// The project's PEM reader takes a key file copied from a system that ends lines with CR LF.
TEST_F(ServerDir, PrivateKeyWithCrLfIsStillRead) {
    ASSERT_EQ(Forgent(dir_, {"512"}).exitCode, 0);
    const std::string lf = ReadFile(dir_ / "keys/priv.key");
    std::string crlf;
    for (char c : lf) {
        if (c == '\r') continue;
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    RSAKeys::RSAKeyType a, b;
    std::string error;
    ASSERT_TRUE(TLSCertificates::ParseRSAPrivateKeyPEM(lf, a, error)) << error;
    ASSERT_TRUE(TLSCertificates::ParseRSAPrivateKeyPEM(crlf, b, error)) << error;
    EXPECT_EQ(BigNum::Cmp(a.n, b.n), 0);
    EXPECT_EQ(BigNum::Cmp(a.privateExp, b.privateExp), 0);
    EXPECT_EQ(BigNum::Cmp(a.qinv, b.qinv), 0);
    RSAKeys::DiscardKey(a);
    RSAKeys::DiscardKey(b);
}

// A DKIM signer on Linux (python3-dkim, as an administrator would use) signs with the new
// private key and verifies against the public key published in BINDData.txt.
TEST_F(ServerDir, DkimSignerTakesTheKeyAndTheRecord) {
    if (RunIn(dir_, {"/usr/bin/python3", "-c", "import dkim"}).exitCode != 0)
        GTEST_SKIP() << "python3-dkim is not installed";
    WriteProfile("Kelvor.INI", "sel", "example.com");
    ASSERT_EQ(Forgent(dir_, {"1024"}).exitCode, 0);
    std::ofstream(dir_ / "dkimcheck.py") << R"PY(
import dkim, re, sys
key = open('keys/priv.key', 'rb').read()
rec = open('BINDData.txt').read()
txt = ''.join(re.findall(r'"([^"]*)"', rec))
msg = b'From: a@example.com\r\nTo: b@example.org\r\nSubject: t\r\n\r\nhello\r\n'
sig = dkim.sign(msg, b'sel', b'example.com', key, include_headers=[b'from', b'to', b'subject'])
def dns(name, timeout=5):
    return txt.encode() if name == b'sel._domainkey.example.com.' else None
ok = dkim.verify(sig + msg, dnsfunc=dns)
print('verified' if ok else 'not verified')
sys.exit(0 if ok else 1)
)PY";
    Result r = RunIn(dir_, {"/usr/bin/python3", "dkimcheck.py"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("verified"), std::string::npos) << r.output;
}

}  // namespace
