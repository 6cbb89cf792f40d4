// File layer on real files in a temporary directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <type_traits>

#include "FileOps.h"

namespace fs = std::filesystem;
using namespace FileOps;

namespace {

// Binary mode brings CR and NUL bytes back unchanged. A missing file reads as an empty string, so
// a comparison with "" cannot tell an empty file from an absent one.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any earlier content. The stream is closed when the function returns, so the data is in
// the file before the code under test opens it.
void Put(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty directory of
// its own and may reuse short names such as "f".
class FileOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelvor-fileops-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array
        // and can be copied to dir_ only afterwards.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string P(std::string_view name) const { return dir_ + "/" + std::string(name); }

    std::string dir_;
};

// Reads until a line equals the lone Ctrl-Z that ReadLine gives at the end of the file, and keeps
// that marker as the last element. The limit of 100 turns a reader that never reports the end into
// a failed comparison instead of an endless loop.
std::vector<std::string> AllLines(ChannelType cid, std::size_t capacity = DefaultLineCapacity) {
    std::vector<std::string> lines;
    for (int guard = 0; guard < 100; ++guard) {
        std::string line;
        ReadLine(cid, line, capacity);
        lines.push_back(line);
        if (line == std::string(1, CtrlZ)) break;
    }
    return lines;
}

const std::string Z(1, CtrlZ);

// With capacity 4, "abcdefgh" gives "abcd"; the rest of that line is dropped, so the next call
// starts at "xy". CRs vanish wherever they stand in a line: "a\rb\r\r\n" gives "ab".
TEST_F(FileOpsTest, ReadLineCases) {
    struct Case {
        const char* name;
        std::string content;
        std::size_t capacity;
        // Ends with Z in each case, because AllLines stores the end marker too. In the Ctrl-Z case
        // the literal is split before the b, as "\x1Ab" would be read as one longer hexadecimal
        // escape.
        std::vector<std::string> want;
    } const cases[] = {
        {"crlf and last line without end", "abc\r\ndef\n\nlast", 100, {"abc", "def", "", "last", Z}},
        {"long line cut, rest skipped", "abcdefgh\nxy\n", 4, {"abcd", "xy", Z}},
        {"empty file", "", 100, {Z}},
        {"only a line end", "\n", 100, {"", Z}},
        {"CR inside a line", "a\rb\r\r\n", 100, {"ab", Z}},
        {"Ctrl-Z inside is data", "a\x1A" "b\n", 100, {"a\x1A" "b", Z}},
    };
    for (const auto& c : cases) {
        Put(P("f"), c.content);
        Channel ch = OpenOldFile(P("f"), false);
        ASSERT_NE(ch, NoSuchChannel) << c.name;
        EXPECT_EQ(AllLines(ch, c.capacity), c.want) << c.name;
        // One more read after the end must give the marker again, not an empty line or an error.
        std::string again;
        ReadLine(ch, again);
        EXPECT_EQ(again, Z) << c.name << ": end of file stays";
    }
}

TEST_F(FileOpsTest, ReadLineLeavesThePositionAfterTheLine) {
    // Longer than a typical small read buffer, and read with the default capacity, which must
    // therefore hold at least 10000 characters.
    const std::string longLine(10000, 'q');
    Put(P("f"), "first\r\n" + longLine + "\nrest of the file");
    Channel ch = OpenOldFile(P("f"), false);
    std::string line;
    ReadLine(ch, line);
    EXPECT_EQ(line, "first");
    // "first" is 5 bytes and CR LF adds 2. Whatever ReadLine fetches beyond the line end must not
    // show in the position, or ReadRaw below would miss the start of the remaining text.
    EXPECT_EQ(Arith64::ToU64(CurrentPosition(ch)), 7u);
    ReadLine(ch, line);
    EXPECT_EQ(line, longLine);
    std::uint8_t buf[64];
    const std::size_t n = ReadRaw(ch, buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "rest of the file");
}

// A pipe cannot seek, so ReadLine cannot step back over bytes it has read too far here; the lines
// must still come out whole. The write end is closed before reading, since the end of the data
// would otherwise never be reported.
TEST_F(FileOpsTest, ReadLineFromAPipe) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const std::string data = "one\r\ntwo\nthree";
    ASSERT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(p[1]);
    // A plain descriptor number is accepted as a channel; the test closes it itself.
    EXPECT_EQ(AllLines(p[0]), (std::vector<std::string>{"one", "two", "three", Z}));
    ::close(p[0]);
}

static_assert(!std::is_convertible_v<Channel&&, ChannelType>, "a temporary channel must not decay to a closed number");
// A named channel may be passed straight to functions that take a ChannelType, because it outlives
// the call.
static_assert(std::is_convertible_v<const Channel&, ChannelType>);

TEST_F(FileOpsTest, OpeningRules) {
    Put(P("Kelvor.INI"), "x");
    EXPECT_EQ(OpenNewFile(P("Kelvor.INI")), NoSuchChannel);
    // Another spelling of an existing name is the same file.
    EXPECT_EQ(OpenNewFile(P("KELVOR.INI")), NoSuchChannel);
    bool dup = false;
    EXPECT_EQ(OpenNewFile1(P("kelvor.ini"), dup), NoSuchChannel);
    EXPECT_TRUE(dup);
    EXPECT_EQ(OpenNewHiddenFile(P("Kelvor.INI"), dup), NoSuchChannel);
    EXPECT_TRUE(dup);
    // The refused creations above must not have truncated the file on the way.
    EXPECT_EQ(Slurp(P("Kelvor.INI")), "x");

    {
        // dup is still true from the call before, so the check below shows that a successful
        // creation clears it.
        Channel c = OpenNewFile1(P("new"), dup, 0600);
        EXPECT_NE(c, NoSuchChannel);
        EXPECT_FALSE(dup);
        struct stat st {};
        ASSERT_EQ(::stat(P("new").c_str(), &st), 0);
        // 0600 has no group or other bits, so the usual umask of 022 cannot alter the result.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(::fcntl(c, F_GETFD) & FD_CLOEXEC);
    }

    // Even with the second argument true, a missing file is not created.
    EXPECT_EQ(OpenOldFile(P("missing"), true), NoSuchChannel);
    EXPECT_FALSE(fs::exists(P("missing")));
    EXPECT_EQ(OpenOldFile(dir_, false), NoSuchChannel);  // a directory is not a file
    Channel r = OpenOldFile(P("KELVOR.ini"), false);
    ASSERT_NE(r, NoSuchChannel);
    std::uint8_t b[4];
    // The buffer has room for 4 bytes but the file holds one: a short read returns the count
    // actually read.
    EXPECT_EQ(ReadRaw(r, b), 1u);
    EXPECT_FALSE(FWriteChar(r, 'y'));  // opened for reading only
    CloseFile(r);
    // CloseFile also resets the caller's variable, so the old number cannot be used by mistake.
    EXPECT_EQ(r, NoSuchChannel);

    // OpenAtEnd appends to an existing file and creates a missing one.
    {
        // Found through another spelling: the text goes to the end of Kelvor.INI, "x" plus "yz",
        // and no second file appears. The inner block ends the channel's life before the content
        // is checked.
        Channel a = OpenAtEnd(P("kelvor.ini"));
        ASSERT_NE(a, NoSuchChannel);
        EXPECT_TRUE(FWriteString(a, "yz"));
    }
    EXPECT_EQ(Slurp(P("Kelvor.INI")), "xyz");
    {
        Channel a = OpenAtEnd(P("log"));
        EXPECT_TRUE(FWriteString(a, "1"));
    }
    EXPECT_EQ(Slurp(P("log")), "1");

    // OpenGeneral: trunc replaces; create only without read.
    EXPECT_EQ(OpenGeneral(P("g"), true, true, false, true, false), NoSuchChannel);
    // The refused combination must leave no empty file behind.
    EXPECT_FALSE(fs::exists(P("g")));
    {
        Channel g = OpenGeneral(P("g"), false, true, true, true, false);
        ASSERT_NE(g, NoSuchChannel);
        EXPECT_TRUE(FWriteString(g, "hello"));
    }
    {
        // Without the last flag the old content stays and writing starts at position 0, so "J"
        // replaces just the "h" of "hello".
        Channel g = OpenGeneral(P("g"), false, true, false, false, false);
        EXPECT_TRUE(FWriteString(g, "J"));
    }
    EXPECT_EQ(Slurp(P("g")), "Jello");
    { Channel g = OpenGeneral(P("g"), false, true, false, false, true); }
    // Opening with the last flag set empties the file even though nothing was written.
    EXPECT_EQ(Slurp(P("g")), "");
}

TEST_F(FileOpsTest, Writers) {
    {
        Channel c = OpenNewFile(P("w"));
        ASSERT_NE(c, NoSuchChannel);
        // Numbers are padded on the left to the width, with spaces here and with zeros by
        // FWriteZCard.
        FWriteCard(c, 42, 5);
        FWriteChar(c, '|');
        FWriteZCard(c, 42, 5);
        FWriteChar(c, '|');
        // Too wide for the field: the width is kept, the last digits stay and a star marks the
        // cut, so 123456 in 3 places becomes "*56".
        FWriteCard(c, 123456, 3);
        FWriteChar(c, '|');
        FWriteHexByte(c, 0xAB);
        FWriteHexByte(c, 0x05);
        FWriteChar(c, '|');
        // Leading spaces are dropped, but the trailing one stays.
        FWriteLJString(c, "   x y ");
        FWriteChar(c, '|');
        FWriteLJCard(c, 7);
        FWriteChar(c, '|');
        FWriteLJCard64(c, Arith64::FromU64(1ull << 40));
        FWriteChar(c, '|');
        // 2 to the power 40 is 1099511627776, which has 13 digits, so width 15 adds two spaces. A
        // 32-bit path would lose the value altogether.
        FWriteCard64(c, Arith64::FromU64(1ull << 40), 15);
        FWriteChar(c, '|');
        // Text output stops at the first NUL, so of these 5 characters just "ab" is written.
        // WriteRaw below passes zero bytes through.
        FWriteString(c, std::string_view("ab\0cd", 5));
        FWriteLn(c);
        const std::uint8_t raw[] = {0, 1, 2};
        EXPECT_TRUE(WriteRaw(c, raw));
    }
    // The raw bytes begin with NUL, so the expected tail needs an explicit length; as a plain C
    // string it would be empty.
    EXPECT_EQ(Slurp(P("w")), std::string("   42|00042|*56|AB05|x y |7|1099511627776|  1099511627776|ab\n") +
                                 std::string("\0\1\2", 3));
}

TEST_F(FileOpsTest, PositionsAndSizesBeyond4GiB) {
    Channel c = OpenNewFile(P("big"));
    ASSERT_NE(c, NoSuchChannel);
    const std::uint64_t five = 5ull << 30;
    // Growing the file leaves a hole, so 5 GiB of size takes hardly any disk space where the file
    // system supports sparse files.
    ASSERT_TRUE(SetFileSize(c, Arith64::FromU64(five)));  // sparse
    EXPECT_EQ(Arith64::ToU64(EndPosition(c)), five);
    EXPECT_EQ(Arith64::ToU64(CurrentPosition(c)), 0u);  // EndPosition left it
    EXPECT_EQ(Arith64::ToU64(StartPosition(c)), 0u);
    // 4294967301; cut to 32 bits it would be 5, so a position that loses its upper half shows up
    // in the checks below.
    const std::uint64_t at = (1ull << 32) + 5;
    ASSERT_TRUE(SetPosition(c, Arith64::FromU64(at)));
    EXPECT_TRUE(FWriteString(c, "Z"));
    EXPECT_EQ(Arith64::ToU64(CurrentPosition(c)), at + 1);
    ASSERT_TRUE(SetPosition(c, Arith64::FromU64(at)));
    std::uint8_t b = 0;
    EXPECT_EQ(ReadRaw(c, std::span<std::uint8_t>(&b, 1)), 1u);
    EXPECT_EQ(b, 'Z');
    // The write at the lower position lies inside the file, so the size is still 5 GiB. The
    // look-up by name ignores case as well.
    EXPECT_EQ(Arith64::ToU64(GetFileSize(P("BIG"))), five);
    // A missing file gives 0, the same as an empty one; callers that must know the difference need
    // Exists.
    EXPECT_EQ(Arith64::ToU64(GetFileSize(P("absent"))), 0u);
    SetFileSize(c, Arith64::FromU64(0));
}

TEST_F(FileOpsTest, ExistsCreateDelete) {
    fs::create_directory(P("Sub"));
    Put(P("file.txt"), "data");
    EXPECT_TRUE(Exists(P("Sub/")));
    // A trailing slash or backslash is accepted after a directory name.
    EXPECT_TRUE(Exists(P("sub\\")));
    EXPECT_TRUE(Exists(P("SUB")));
    EXPECT_TRUE(Exists(P("FILE.TXT")));
    EXPECT_FALSE(Exists(P("nothing")));

    // Starts as true, so that the false expected for a plain file proves that the call sets it.
    bool isDir = true;
    EXPECT_TRUE(FileExists(P("*.TXT"), isDir));
    EXPECT_FALSE(isDir);
    // Wildcards match without regard to case: "s?b" finds Sub, as "*.TXT" found file.txt.
    EXPECT_TRUE(FileExists(P("s?b"), isDir));
    EXPECT_TRUE(isDir);
    EXPECT_FALSE(FileExists(P("*.doc"), isDir));

    EXPECT_TRUE(CreateFile(P("file.TXT")));  // the existing file is replaced by an empty one
    EXPECT_EQ(Slurp(P("file.txt")), "");
    // On a case-sensitive system the second spelling must not exist. Where case is ignored both
    // names reach one file, which equivalent accepts; it is evaluated only if the name exists,
    // since it throws for a missing one.
    EXPECT_FALSE(fs::exists(P("file.TXT")) && !fs::equivalent(P("file.TXT"), P("file.txt")));

    EXPECT_TRUE(CreateDir(P("new/")));
    EXPECT_TRUE(fs::is_directory(P("new")));
    EXPECT_TRUE(CreateDir(P("new")));  // already there
    EXPECT_TRUE(CreateDir(P("SUB")));
    EXPECT_FALSE(fs::exists(P("SUB")) && !fs::equivalent(P("SUB"), P("Sub")));
    // An existing directory counts as success, but a file of that name does not.
    EXPECT_FALSE(CreateDir(P("file.txt")));

    EXPECT_TRUE(DeleteFile(P("FILE.txt")));
    EXPECT_FALSE(fs::exists(P("file.txt")));
    // The first call removed it under another spelling, so there is nothing left to delete and the
    // result is false.
    EXPECT_FALSE(DeleteFile(P("file.txt")));
    EXPECT_TRUE(DeleteDir(P("NEW")));
    EXPECT_FALSE(fs::exists(P("new")));

    // The separator is added only where the directory does not already end with one.
    EXPECT_EQ(MakeSubName("/a/b", "c"), "/a/b/c");
    EXPECT_EQ(MakeSubName("/a/b/", "c"), "/a/b/c");
}

TEST_F(FileOpsTest, CopyAndAppend) {
    Put(P("src"), "source");
    ::chmod(P("src").c_str(), 0600);
    Put(P("dst"), "keep");
    EXPECT_FALSE(CopyFile(P("src"), P("dst")));
    // An existing target blocks the copy under any spelling, otherwise a case-sensitive system
    // would end up with both dst and DST.
    EXPECT_FALSE(CopyFile(P("src"), P("DST")));
    EXPECT_EQ(Slurp(P("dst")), "keep");
    EXPECT_TRUE(CopyFile(P("SRC"), P("copy")));
    EXPECT_EQ(Slurp(P("copy")), "source");
    // The copy takes over the 0600 of the source instead of the wider mode a new file would
    // commonly get.
    EXPECT_EQ(fs::status(P("copy")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Slurp(P("src")), "source");

    EXPECT_TRUE(AppendFile(P("src"), P("dst")));
    EXPECT_EQ(Slurp(P("dst")), "keepsource");
    EXPECT_TRUE(AppendFile(P("src"), P("fresh")));
    EXPECT_EQ(Slurp(P("fresh")), "source");
    // A file appended to itself would grow while it is being read, so the call is refused and the
    // content stays.
    EXPECT_FALSE(AppendFile(P("src"), P("src")));
    EXPECT_EQ(Slurp(P("src")), "source");
    EXPECT_FALSE(AppendFile(P("absent"), P("dst")));
}

// A plain rename replaces an existing target on POSIX systems, so MoveFile has to refuse that case
// by other means.
TEST_F(FileOpsTest, MoveFileNeverReplaces) {
    Put(P("a"), "A");
    Put(P("b"), "B");
    EXPECT_FALSE(MoveFile(P("a"), P("b")));
    EXPECT_FALSE(MoveFile(P("a"), P("B")));  // the same file to the system
    EXPECT_EQ(Slurp(P("a")), "A");
    EXPECT_EQ(Slurp(P("b")), "B");

    EXPECT_TRUE(MoveFile(P("A"), P("c")));
    EXPECT_FALSE(fs::exists(P("a")));
    EXPECT_EQ(Slurp(P("c")), "A");

    // Here the target, looked up without case, is the source itself; that match must not count as
    // an existing file in the way.
    EXPECT_TRUE(MoveFile(P("c"), P("C")));  // a change of case only
    EXPECT_EQ(Slurp(P("C")), "A");
    // Holds only where the file system tells c from C.
    EXPECT_FALSE(fs::exists(P("c")));

    EXPECT_FALSE(MoveFile(P("missing"), P("d")));
    EXPECT_FALSE(fs::exists(P("d")));
}

// rename cannot cross file systems, so the content, mode and modification time have to be carried
// over to a new file and the source removed afterwards. The test needs two mounts and is skipped
// when both directories report the same device number.
TEST_F(FileOpsTest, MoveFileAcrossFileSystems) {
    struct stat a {}, b {};
    if (::stat("/dev/shm", &b) != 0 || ::stat(dir_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm is not a separate file system from /tmp here";
    char tmpl[] = "/dev/shm/kelvor-fileops-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;
    // The fixture removes dir_ alone. This guard clears the second directory, also when a failed
    // ASSERT leaves the test early.
    struct Cleanup {
        std::string d;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    } cleanup{other};

    std::string payload(200000, '\0');
    // Starts 3, 10, 17 and, as 7 is odd, passes through all 256 byte values before repeating, so
    // NUL, CR and LF are covered too.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
    Put(P("secret.key"), payload);
    ::chmod(P("secret.key").c_str(), 0600);
    // The first entry is the access time, the second the modification time; the latter is the one
    // checked after the move.
    struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    ::utimensat(AT_FDCWD, P("secret.key").c_str(), times, 0);

    EXPECT_TRUE(MoveFile(P("secret.key"), other + "/moved.key"));
    EXPECT_FALSE(fs::exists(P("secret.key")));
    EXPECT_EQ(Slurp(other + "/moved.key"), payload);
    struct stat st {};
    ASSERT_EQ(::stat((other + "/moved.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);

    // Never replacing across file systems either; the source stays as it was.
    Put(P("again"), "again");
    Put(other + "/taken", "taken");
    EXPECT_FALSE(MoveFile(P("again"), other + "/taken"));
    EXPECT_EQ(Slurp(P("again")), "again");
    EXPECT_EQ(Slurp(other + "/taken"), "taken");
    // A target that cannot be created: nothing changes.
    EXPECT_FALSE(MoveFile(P("again"), other + "/no/such/dir"));
    EXPECT_EQ(Slurp(P("again")), "again");

    // A symbolic link moves as a link.
    ASSERT_EQ(::symlink("moved.key", P("link").c_str()), 0);
    // The link's relative target does not exist in the source directory, so a move that followed
    // the link would find nothing to copy.
    EXPECT_TRUE(MoveFile(P("link"), other + "/link"));
    EXPECT_TRUE(fs::is_symlink(other + "/link"));
    EXPECT_EQ(fs::read_symlink(other + "/link"), "moved.key");

    // A whole tree moves file by file.
    fs::create_directories(P("tree/sub"));
    Put(P("tree/x"), "x");
    Put(P("tree/sub/y"), "y");
    EXPECT_TRUE(MoveDirectory(P("tree"), other + "/tree"));
    EXPECT_FALSE(fs::exists(P("tree")));
    EXPECT_EQ(Slurp(other + "/tree/sub/y"), "y");
    // Back in the other direction, to a directory that does not exist yet.
    EXPECT_TRUE(MoveDirectory(other + "/tree", P("back")));
    EXPECT_EQ(Slurp(P("back/x")), "x");
    EXPECT_EQ(Slurp(P("back/sub/y")), "y");
}

// Covers what a simple walk can miss: names that start with a dot, a directory without files and a
// link to a directory.
TEST_F(FileOpsTest, MoveDirectoryWithNestedContent) {
    fs::create_directories(P("src/sub/deeper"));
    fs::create_directories(P("src/.hiddendir"));
    fs::create_directories(P("src/empty"));
    Put(P("src/a.txt"), "a");
    Put(P("src/.hidden"), "h");
    Put(P("src/sub/b.txt"), "b");
    Put(P("src/sub/deeper/c.txt"), "c");
    Put(P("src/.hiddendir/d"), "d");
    // The target is relative, so after the move the link resolves to dst/sub.
    ASSERT_EQ(::symlink("sub", P("src/linkdir").c_str()), 0);

    EXPECT_TRUE(MoveDirectory(P("src"), P("dst")));
    EXPECT_FALSE(fs::exists(P("src")));
    EXPECT_EQ(Slurp(P("dst/a.txt")), "a");
    EXPECT_EQ(Slurp(P("dst/.hidden")), "h");
    EXPECT_EQ(Slurp(P("dst/sub/b.txt")), "b");
    EXPECT_EQ(Slurp(P("dst/sub/deeper/c.txt")), "c");
    EXPECT_EQ(Slurp(P("dst/.hiddendir/d")), "d");
    // No file inside brings this directory along, so it has to be moved or created for its own
    // sake.
    EXPECT_TRUE(fs::is_directory(P("dst/empty")));
    EXPECT_TRUE(fs::is_symlink(P("dst/linkdir")));  // moved as a link, its target untouched
    EXPECT_EQ(Slurp(P("dst/linkdir/b.txt")), "b");
}

TEST_F(FileOpsTest, MoveDirectoryStopsWithoutLosingData) {
    fs::create_directories(P("src"));
    Put(P("src/clash"), "new");
    fs::create_directories(P("dst"));
    Put(P("dst/clash"), "old");
    // Both directories hold a file called clash. The move reports failure and keeps both versions,
    // rather than choosing one.
    EXPECT_FALSE(MoveDirectory(P("src"), P("dst")));
    EXPECT_EQ(Slurp(P("src/clash")), "new");
    EXPECT_EQ(Slurp(P("dst/clash")), "old");

    // Into itself: refused, nothing moved.
    EXPECT_FALSE(MoveDirectory(P("src"), P("src/inner")));
    EXPECT_FALSE(fs::exists(P("src/inner")));
    EXPECT_EQ(Slurp(P("src/clash")), "new");
}

TEST_F(FileOpsTest, DirectoryScans) {
    fs::create_directories(P("d/Sub"));
    fs::create_directories(P("d/.hsub"));
    Put(P("d/One.TXT"), "1");
    Put(P("d/two.txt"), "22");
    Put(P("d/.three.txt"), "333");
    Put(P("d/other.doc"), "");
    ::chmod(P("d/two.txt").c_str(), 0444);

    // The full call sequence: FirstDirEntry, then NextDirEntry while the result is true, then
    // DirSearchDone, which is also called after a search that found nothing. A set is used because
    // directories return names in no fixed order.
    auto scan = [&](std::string_view mask, bool either, bool sub, bool hidden) {
        std::set<std::string> names;
        DirectoryEntry D;
        for (bool ok = FirstDirEntry(mask, either, sub, hidden, D); ok; ok = NextDirEntry(D)) names.insert(D.name);
        DirSearchDone(D);
        return names;
    };
    using S = std::set<std::string>;
    const std::string m = P("d/*");
    EXPECT_EQ(scan(m, false, false, false), (S{"One.TXT", "two.txt", "other.doc"}));
    EXPECT_EQ(scan(m, false, false, true), (S{"One.TXT", "two.txt", "other.doc", ".three.txt"}));
    // sub picks directories instead of files, either takes both kinds, and hidden adds the names
    // that start with a dot.
    EXPECT_EQ(scan(m, false, true, false), (S{"Sub"}));
    // "." and ".." come up here as hidden directories, so a caller that descends into
    // subdirectories must skip them.
    EXPECT_EQ(scan(m, false, true, true), (S{"Sub", ".hsub", ".", ".."}));
    EXPECT_EQ(scan(m, true, false, false), (S{"One.TXT", "two.txt", "other.doc", "Sub"}));
    EXPECT_EQ(scan(P("d/*.txt"), false, false, true), (S{"One.TXT", "two.txt", ".three.txt"}));
    EXPECT_EQ(scan(P("d/T*"), true, false, false), (S{"two.txt"}));
    EXPECT_EQ(scan(P("nowhere/*"), true, false, true), S{});

    DirectoryEntry D;
    // A mask without wildcards finds one entry, and D.name holds the spelling on disk, not the one
    // asked for.
    ASSERT_TRUE(FirstDirEntry(P("d/TWO.TXT"), false, false, false, D));
    EXPECT_EQ(D.name, "two.txt");
    EXPECT_TRUE(D.attr.readonly);
    EXPECT_FALSE(D.attr.directory);
    EXPECT_FALSE(D.attr.hidden);
    EXPECT_EQ(Arith64::ToU64(D.size), 2u);
    EXPECT_EQ(D.easize, 0u);
    EXPECT_NE(D.datePkd, 0);
    EXPECT_FALSE(NextDirEntry(D));
    // Running out of entries has already released the handle. The search below stops early and
    // needs DirSearchDone for that.
    EXPECT_EQ(D.dirHandle, nullptr);

    ASSERT_TRUE(FirstDirEntry(P("d/.hsub"), false, true, true, D));
    EXPECT_TRUE(D.attr.directory);
    EXPECT_TRUE(D.attr.hidden);
    DirSearchDone(D);
    EXPECT_EQ(D.dirHandle, nullptr);
}

TEST_F(FileOpsTest, TimeStampAndFreeSpace) {
    Put(P("f"), "x");
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 3 February 2021. mktime reads the
    // fields as local time, hence GetTimeStamp must format local time as well.
    tm.tm_year = 2021 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 3;
    tm.tm_hour = 4;
    tm.tm_min = 5;
    tm.tm_sec = 7;
    tm.tm_isdst = -1;
    const struct timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, P("f").c_str(), times, 0), 0);
    std::string ts = "stale";
    EXPECT_TRUE(GetTimeStamp(P("F"), ts));
    EXPECT_EQ(ts, "2021-02-03-040507");
    EXPECT_FALSE(GetTimeStamp(P("absent"), ts));
    // A failure clears the text, so no old stamp can be taken for a new one.
    EXPECT_EQ(ts, "");

    EXPECT_GT(FreeSpace(dir_), 0u);
    EXPECT_EQ(FreeSpace(P("absent/dir")), 0u);
}

TEST(FileOpsProgram, NameAndDirectories) {
    // The expected text is the name of the test binary and has to change with it.
    EXPECT_EQ(GetProgName(), "support_fileops_test");
    const std::string exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(GetEXEDirectory(), fs::path(exe).parent_path().string());
    EXPECT_NE(GetEXEDirectory().back(), '/');
    EXPECT_EQ(GetCurrentDirectory(), fs::current_path().string());
    EXPECT_EQ(GetWorkingDirectory(), fs::current_path().string());
}

// Run only as a copy of this program named with an extension (see below).
TEST(FileOpsProgram, DISABLED_PrintName) {
    std::printf("PROGNAME=%s\n", GetProgName().c_str());
}

// The name comes from the running program, so testing another one takes a renamed copy. Only the
// last extension goes: Tool.v2.exe becomes Tool.v2.
TEST_F(FileOpsTest, ProgNameDropsTheExtension) {
    const std::string copy = P("Tool.v2.exe");
    fs::copy_file("/proc/self/exe", copy);
    fs::permissions(copy, fs::perms::owner_all);
    // The filter limits the copy to the printing test; without it the copy would run this test
    // again and start further copies.
    const std::string cmd =
        "'" + copy + "' --gtest_also_run_disabled_tests --gtest_filter=FileOpsProgram.DISABLED_PrintName 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
    // The line feed belongs to the search text: without it "Tool.v2.exe" would match too.
    EXPECT_NE(out.find("PROGNAME=Tool.v2\n"), std::string::npos) << out;
}

// Points standard input and output at other descriptors for one test.
class StdioSwap {
public:
    // Keeps duplicates of the old descriptors, because dup2 closes whatever 0 and 1 referred to.
    StdioSwap(int in, int out) : in_(::dup(0)), out_(::dup(1)) {
        ::dup2(in, 0);
        ::dup2(out, 1);
    }
    // Must run before results are checked, so that failure messages reach the real output and not
    // the pipe.
    ~StdioSwap() {
        ::dup2(in_, 0);
        ::dup2(out_, 1);
        ::close(in_);
        ::close(out_);
    }

private:
    int in_, out_;
};

// Non-blocking mode makes read fail once nothing is waiting, so the loop ends even while the other
// side is still open. The descriptor stays non-blocking afterwards.
std::string ReadAvailable(int fd) {
    std::string out;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Masked input echoes at least 15 stars, so "abc" does not show its length, while 20 characters
// give 20. Unmasked, a tab is echoed as "?" but kept in the line. Input that ends at once gives an
// empty line.
TEST(FileOpsKeyboard, ReadKbdLineFromAPipe) {
    struct Case {
        bool mask;
        std::string input, line, echo;
    } const cases[] = {
        {true, "abc\nrest", "abc", std::string(15, '*') + "\n"},
        {true, std::string(20, 'p') + "\r", std::string(20, 'p'), std::string(20, '*') + "\n"},
        {false, "user name\r\n", "user name", "user name\n"},
        {false, "a\tb\n", "a\tb", "a?b\n"},
        {false, "", "", "\n"},
    };
    for (const auto& c : cases) {
        int in[2], out[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        ::close(in[1]);
        std::string line;
        {
            StdioSwap swap(in[0], out[1]);
            ReadKbdLine(c.mask, line);
        }
        ::close(out[1]);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(ReadAvailable(out[0]), c.echo);
        ::close(in[0]);
        ::close(out[0]);
    }
}

TEST(FileOpsKeyboard, ReadKbdLineOnATerminalHidesTheTyping) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal available";
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    struct termios before {};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    // The wait loop below takes a cleared ECHO as the sign that the child is ready, so it must be
    // set at the start.
    ASSERT_TRUE(before.c_lflag & ECHO);
    // The child's standard output is the terminal under test, so the line it read comes back
    // through this separate pipe.
    int result[2];
    ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);

    // The read runs in a child, so that a fault can only fail the test, never hang it.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(30);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        std::string line;
        ReadKbdLine(true, line);
        (void)!::write(result[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(result[1]);
    // Type only once the child has switched the echo off, as a user would
    // after seeing the prompt; keys typed earlier are echoed by the terminal.
    for (;;) {
        struct termios now {};
        ASSERT_EQ(::tcgetattr(slave, &now), 0);
        if (!(now.c_lflag & ECHO)) break;
        // 0 means the child is still running; without this check a child that died early would
        // leave the loop waiting forever.
        ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the child ended early";
        ::usleep(1000);
    }
    ASSERT_EQ(::write(master, "s3cret\r", 7), 7);
    std::string line;
    char buf[64];
    // Ends when the last write end is closed. The parent has closed its own, so the child's exit,
    // or its alarm, ends the loop.
    for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not finish reading";
    EXPECT_EQ(line, "s3cret");
    const std::string shown = ReadAvailable(master);
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;  // the terminal did not echo it
    // Six characters typed, 15 stars shown, as in the pipe test.
    EXPECT_NE(shown.find(std::string(15, '*')), std::string::npos) << shown;
    struct termios after {};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);  // echo and line mode are back
    ::close(result[0]);
    ::close(slave);
    ::close(master);
}

}  // namespace
