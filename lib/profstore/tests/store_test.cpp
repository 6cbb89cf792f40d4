// Profile files on disk: creation, case-insensitive names, locking, atomic replacement.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "AtomicFile.h"
#include "ProfTestUtil.h"
#include "Profstore.h"

namespace {

using proftest::Bytes;
using proftest::TempDir;

// Tests profile files as programs meet them: opened in any spelling, shared between handles,
// threads and processes, and replaced as a whole on each change. The Store tests go through Put
// and Get, which wrap Store::Update and Store::Read, and then look at the directory itself: its
// names, bytes, modes and inodes. The AtomicWrite tests make writes fail or kill the writer, some
// through a Store and some by calling WriteFileAtomic directly. Several change limits, permissions
// or identity of the process and must restore them or do so in a child.
bool Put(Profstore::Store& s, const std::string& app, const std::string& key,
         const std::vector<std::uint8_t>& value, std::string& err) {
    return s.Update(
        [&](ProfileData::Profile& p, bool& changed, std::string& e) {
            return ProfileData::Put(p, app, key, value, changed, e);
        },
        err);
}

// Gives nullptr both for a failed read and for an absent key; tests that need to tell them apart
// call Read. The pointer leads into the profile that Read returned, so use it before the next call
// on the same store.
const std::vector<std::uint8_t>* Get(Profstore::Store& s, const std::string& app, const std::string& key) {
    std::string err;
    const ProfileData::Profile* p = s.Read(err);
    return p ? ProfileData::FindValue(*p, app, key) : nullptr;
}

// Replacing a file by renaming a new one over it changes the inode number, so an unchanged number
// shows that no replacement took place, even one with equal content.
ino_t Inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

TEST(Store, CreatedWithTheSpellingGivenAndOpenedInAnyCase) {
    TempDir dir;
    std::string err;
    auto s = Profstore::Store::Create(dir.File("Kelvor.TNI"), {}, err);
    ASSERT_TRUE(s) << err;
    // The extension alone picks the form here, as the file was only just created.
    EXPECT_EQ(s->GetForm(), Profstore::Form::Text);
    ASSERT_TRUE(Put(*s, "$SYS", "ServerName", Bytes("mail.example.com"), err)) << err;

    auto t = Profstore::Store::Open(dir.File("KELVOR.tni"), err);
    ASSERT_TRUE(t) << err;
    // The handle takes on the spelling found on disk, not the one asked for, so later writes go to
    // the same file.
    EXPECT_EQ(t->Path(), dir.File("Kelvor.TNI"));
    ASSERT_NE(Get(*t, "$SYS", "ServerName"), nullptr);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"Kelvor.TNI"});
    EXPECT_EQ(proftest::ReadBytes(dir.File("Kelvor.TNI")), Bytes("[$SYS]\nServerName=mail.example.com\n"));
}

TEST(Store, CreateNeverReplacesAnExistingFileInAnySpelling) {
    TempDir dir;
    // The content is no valid profile, which shows that an existing name is enough for Create to
    // refuse.
    proftest::WriteBytes(dir.File("kelvor.ini"), Bytes("not a profile"));
    std::string err;
    EXPECT_FALSE(Profstore::Store::Create(dir.File("Kelvor.INI"), {}, err));
    EXPECT_NE(err.find("already exists"), std::string::npos) << err;
    EXPECT_FALSE(Profstore::Store::Create(dir.File("kelvor.ini"), {}, err));
    EXPECT_NE(err.find("already exists"), std::string::npos) << err;
    EXPECT_EQ(proftest::ReadBytes(dir.File("kelvor.ini")), Bytes("not a profile"));
    EXPECT_EQ(dir.List(), std::vector<std::string>{"kelvor.ini"});
}

TEST(Store, OpeningAMissingFileCreatesNothing) {
    TempDir dir;
    std::string err;
    EXPECT_FALSE(Profstore::Store::Open(dir.File("Kelvor.INI"), err));
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    // Neither a profile nor a lock file or temporary may appear.
    EXPECT_TRUE(dir.List().empty());
}

// Each replacement is a new file, so the old mode has to be carried over on purpose; otherwise a
// tightened file would open up again at the next change.
TEST(Store, SecretFilesAreOwnerOnlyAndReplacementKeepsTheMode) {
    TempDir dir;
    std::string err;
    auto s = Profstore::Store::Create(dir.File("secret.INI"), {.secret = true}, err);
    ASSERT_TRUE(s) << err;
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("secret.INI").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_TRUE(Profstore::Store::Create(dir.File("plain.INI"), {}, err)) << err;
    ::chmod(dir.File("plain.INI").c_str(), 0640);
    auto p = Profstore::Store::Open(dir.File("plain.INI"), err);
    ASSERT_TRUE(p) << err;
    ASSERT_TRUE(Put(*p, "a", "k", Bytes("v"), err)) << err;
    ASSERT_EQ(::stat(dir.File("plain.INI").c_str(), &st), 0);
    // 0640 was set by hand after creation, so it can only come from the file that was replaced.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(Store, OverlongValueIsRefusedAndTheFileIsNotRewritten) {
    TempDir dir;
    std::string err;
    auto s = Profstore::Store::Create(dir.File("Kelvor.INI"), {}, err);
    ASSERT_TRUE(s) << err;
    ASSERT_TRUE(Put(*s, "$SYS", "k", Bytes("old"), err)) << err;
    const auto before = proftest::ReadBytes(dir.File("Kelvor.INI"));
    // Taken after the first Put, since that one replaces the file.
    const ino_t inode = Inode(dir.File("Kelvor.INI"));
    EXPECT_FALSE(Put(*s, "$SYS", "k", std::vector<std::uint8_t>(65536, 'x'), err));
    EXPECT_NE(err.find("65535"), std::string::npos) << err;
    // The refusal must hold for a new key as well as for an existing one.
    EXPECT_FALSE(Put(*s, "$SYS", "other", std::vector<std::uint8_t>(65536, 'x'), err));
    EXPECT_EQ(proftest::ReadBytes(dir.File("Kelvor.INI")), before);
    EXPECT_EQ(Inode(dir.File("Kelvor.INI")), inode);
    // Read through the same handle, so the refused value must not linger in its memory either.
    EXPECT_EQ(*Get(*s, "$SYS", "k"), Bytes("old"));
    EXPECT_EQ(Get(*s, "$SYS", "other"), nullptr);
}

TEST(Store, EveryChangeIsOnDiskAtOnceAndHandlesSeeEachOther) {
    TempDir dir;
    std::string err;
    auto a = Profstore::Store::Create(dir.File("Kelvor.INI"), {}, err);
    ASSERT_TRUE(a) << err;
    auto b = Profstore::Store::Open(dir.File("Kelvor.INI"), err);
    ASSERT_TRUE(b) << err;
    ASSERT_TRUE(Put(*a, "x", "1", Bytes("a"), err));
    // The second handle was opened before this write and must notice it without being reopened.
    ASSERT_NE(Get(*b, "x", "1"), nullptr);
    ASSERT_TRUE(Put(*b, "x", "2", Bytes("b"), err));
    ASSERT_TRUE(Put(*a, "x", "3", Bytes("c"), err));  // a's cached copy is stale here
    auto c = Profstore::Store::Open(dir.File("Kelvor.INI"), err);
    ASSERT_TRUE(c) << err;
    // A handle that wrote back its own stale copy would lose key "2", so all three are looked up
    // from a fresh one.
    for (const char* k : {"1", "2", "3"}) EXPECT_NE(Get(*c, "x", k), nullptr) << k;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"Kelvor.INI"});
}

TEST(Store, ConcurrentWritersInThreadsLoseNothing) {
    TempDir dir;
    std::string err;
    ASSERT_TRUE(Profstore::Store::Create(dir.File("Kelvor.TNI"), {}, err)) << err;
    // 3 threads with 25 puts each, so the file must end up with 75 keys in 3 applications.
    constexpr int kThreads = 3, kPuts = 25;
    std::vector<std::thread> threads;
    // One slot per thread, read only after the joins, so the counters need no lock.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::string e;
            // Each thread opens its own handle, so the file lock has to keep them apart.
            auto s = Profstore::Store::Open(dir.File("Kelvor.TNI"), e);
            if (!s) {
                // Without a store none of the puts can happen, so all 25 count as failed.
                failures[t] = kPuts;
                return;
            }
            for (int i = 0; i < kPuts; ++i)
                if (!Put(*s, "t" + std::to_string(t), std::to_string(i), Bytes("v"), e)) ++failures[t];
        });
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    auto s = Profstore::Store::Open(dir.File("Kelvor.TNI"), err);
    ASSERT_TRUE(s) << err;
    const ProfileData::Profile* p = s->Read(err);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->applications.size(), std::size_t(kThreads));
    // Two writers that both started from the same old content would lose a key here even though
    // each Put reported success.
    for (const auto& app : p->applications) EXPECT_EQ(app.keys.size(), std::size_t(kPuts)) << app.name;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"Kelvor.TNI"});
}

TEST(Store, ALockHeldElsewhereStopsWritersButNotReaders) {
    TempDir dir;
    std::string err;
    auto s = Profstore::Store::Create(dir.File("Kelvor.INI"), {}, err);
    ASSERT_TRUE(s) << err;
    // Keeps the refusals below quick, since each waits for the whole timeout.
    s->SetLockTimeout(std::chrono::milliseconds(50));
    {
        platform::LockedFile reader;
        // A shared lock lets other readers in but keeps out a writer, who needs the file alone.
        ASSERT_EQ(platform::OpenLocked(dir.File("Kelvor.INI"), platform::LockKind::Shared,
                                       std::chrono::seconds(1), reader, err),
                  platform::OpenResult::Ok);
        EXPECT_NE(s->Read(err), nullptr) << err;
        EXPECT_FALSE(Put(*s, "a", "k", Bytes("v"), err));
        EXPECT_NE(err.find("locked by another program"), std::string::npos) << err;
    }
    {
        platform::LockedFile writer;
        ASSERT_EQ(platform::OpenLocked(dir.File("Kelvor.INI"), platform::LockKind::Exclusive,
                                       std::chrono::seconds(1), writer, err),
                  platform::OpenResult::Ok);
        // An exclusive lock stops readers too. Read must then fail and not hand out its cached
        // copy.
        EXPECT_EQ(s->Read(err), nullptr);
        EXPECT_NE(err.find("locked"), std::string::npos) << err;
    }
    // Both locks ended with their scopes, and the earlier timeouts must not have left this handle
    // unusable.
    EXPECT_TRUE(Put(*s, "a", "k", Bytes("v"), err)) << err;
}

TEST(Store, AFileDamagedAfterOpeningIsReportedAndLeftAlone) {
    TempDir dir;
    std::string err;
    auto s = Profstore::Store::Create(dir.File("Kelvor.INI"), {}, err);
    ASSERT_TRUE(s) << err;
    ASSERT_TRUE(Put(*s, "a", "k", Bytes("v"), err)) << err;
    auto bytes = proftest::ReadBytes(dir.File("Kelvor.INI"));
    // One byte less is enough: the size field no longer matches the length of the file.
    bytes.resize(bytes.size() - 1);
    proftest::WriteBytes(dir.File("Kelvor.INI"), bytes);
    // The handle read this file while it was sound, so this also shows that it does not fall back
    // on its cached copy.
    EXPECT_EQ(s->Read(err), nullptr);
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    // Writing would replace the damaged file with the cached content and destroy what could still
    // be recovered from it.
    EXPECT_FALSE(Put(*s, "a", "k2", Bytes("v"), err));
    EXPECT_EQ(proftest::ReadBytes(dir.File("Kelvor.INI")), bytes);
}

TEST(Store, AFileRemovedAfterOpeningIsNotCreatedAgain) {
    TempDir dir;
    std::string err;
    auto s = Profstore::Store::Create(dir.File("Kelvor.INI"), {}, err);
    ASSERT_TRUE(s) << err;
    ::unlink(dir.File("Kelvor.INI").c_str());
    // An update needs the file to exist; a file deleted on purpose must not come back through a
    // handle that is still open.
    EXPECT_FALSE(Put(*s, "a", "k", Bytes("v"), err));
    EXPECT_TRUE(dir.List().empty());
}

TEST(Store, ASymbolicLinkStaysALink) {
    TempDir dir;
    std::string err;
    ASSERT_TRUE(Profstore::Store::Create(dir.File("real.INI"), {}, err)) << err;
    // The target is relative and is resolved from the directory of the link.
    ASSERT_EQ(::symlink("real.INI", dir.File("Kelvor.INI").c_str()), 0);
    auto s = Profstore::Store::Open(dir.File("Kelvor.INI"), err);
    ASSERT_TRUE(s) << err;
    // Renaming a new file onto the link's own name would replace the link, so the write has to go
    // to the file behind it.
    ASSERT_TRUE(Put(*s, "a", "k", Bytes("v"), err)) << err;
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it and report a regular file.
    ASSERT_EQ(::lstat(dir.File("Kelvor.INI").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    auto r = Profstore::Store::Open(dir.File("real.INI"), err);
    ASSERT_TRUE(r) << err;
    EXPECT_NE(Get(*r, "a", "k"), nullptr);
}

// A write that fails part-way must keep the old file and leave no temporary.
// The file-size limit stops writes for root too, where permissions do not.
TEST(AtomicWrite, FailedWriteKeepsOldContentAndLeavesNoTemporary) {
    TempDir dir;
    std::string err;
    auto s = Profstore::Store::Create(dir.File("Kelvor.INI"), {}, err);
    ASSERT_TRUE(s) << err;
    ASSERT_TRUE(Put(*s, "a", "k", Bytes("small"), err)) << err;
    const auto before = proftest::ReadBytes(dir.File("Kelvor.INI"));

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which by default kills the process. When it is ignored,
    // the write fails with an error that the code under test can handle.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so even an unprivileged process can
    // raise it again.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Needs 4000 bytes against a limit of 1024, so the write breaks off part-way. The result is
    // kept in a variable and checked after the limit and handler are restored, because the limit
    // covers every file the process writes and a failed ASSERT would skip the clean-up.
    const bool ok = Put(*s, "a", "big", std::vector<std::uint8_t>(4000, 'x'), err);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
    EXPECT_EQ(proftest::ReadBytes(dir.File("Kelvor.INI")), before);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"Kelvor.INI"});
    // The failed value must not be visible through the handle that tried to write it.
    EXPECT_EQ(Get(*s, "a", "big"), nullptr);
    // The same value goes in once the limit is gone, so the size limit was the cause and the
    // handle still works.
    EXPECT_TRUE(Put(*s, "a", "big", std::vector<std::uint8_t>(4000, 'x'), err)) << err;
}

TEST(AtomicWrite, ReadOnlyDirectoryRefusesTheWriteAndKeepsTheFile) {
    TempDir dir;
    // Kept as a lambda because it runs either here or in a forked child. A failed ASSERT inside
    // leaves only the lambda, so the caller goes on.
    const auto check = [&dir] {
        std::string err;
        auto s = Profstore::Store::Create(dir.File("Kelvor.INI"), {}, err);
        ASSERT_TRUE(s) << err;
        const auto before = proftest::ReadBytes(dir.File("Kelvor.INI"));
        // 0500 still allows listing and opening but not creating entries, so the write fails when
        // it makes its temporary, before the profile is touched. Write permission comes back right
        // after, as clean-up needs it.
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0500), 0);
        EXPECT_FALSE(Put(*s, "a", "k", Bytes("v"), err));
        ::chmod(dir.Path().c_str(), 0700);
        EXPECT_NE(err.find("temporary"), std::string::npos) << err;
        EXPECT_EQ(proftest::ReadBytes(dir.File("Kelvor.INI")), before);
        EXPECT_EQ(dir.List(), std::vector<std::string>{"Kelvor.INI"});
    };
    if (::geteuid() != 0) {
        check();
        return;
    }
    // Root writes through any permission: the check runs in a child as an unprivileged user.
    constexpr uid_t kNobody = 65534;
    // The child can create files here and change the mode only if it owns the directory.
    ASSERT_EQ(::chown(dir.Path().c_str(), kNobody, kNobody), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Groups go first and the user last: once the user id is given up, the process may no
        // longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(3);
        // Failures recorded in the child do not reach the parent's test, so the exit status
        // carries them: 1 for a failed check, 3 if the switch of user failed. _exit skips
        // destructors, which leaves the directory for the parent to remove.
        check();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged check failed (status " << status << ")";
}

TEST(AtomicWrite, CreateNewNeverReplaces) {
    TempDir dir;
    std::string err;
    proftest::WriteBytes(dir.File("f"), Bytes("old"));
    platform::AtomicWriteOptions o;
    o.createNew = true;
    auto data = Bytes("new");
    EXPECT_FALSE(platform::WriteFileAtomic(dir.File("f"), data, o, err));
    EXPECT_NE(err.find("already exists"), std::string::npos) << err;
    EXPECT_EQ(proftest::ReadBytes(dir.File("f")), Bytes("old"));
    // With createNew a free name is written as usual; only a taken one is refused.
    EXPECT_TRUE(platform::WriteFileAtomic(dir.File("g"), data, o, err)) << err;
    // Default options do replace, so the refusal above comes from createNew alone.
    EXPECT_TRUE(platform::WriteFileAtomic(dir.File("f"), data, {}, err)) << err;
    EXPECT_EQ(proftest::ReadBytes(dir.File("f")), Bytes("new"));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"f", "g"}));
}

// The next writer removes what killed writers left (temporaries of its own
// name pattern that nobody holds), and nothing else: not a live writer's
// temporary (locked), not another file's, not a look-alike.
TEST(AtomicWrite, StaleTemporariesOfTheSameFileAreRemovedByTheNextWriter) {
    TempDir dir;
    std::string err;
    proftest::WriteBytes(dir.File("k.INI"), Bytes("old"));
    // Only the first two fit the pattern for k.INI: a leading dot, the file name, eight lower-case
    // hex digits and ".tmp". The others differ in one point each: another file, upper-case digits,
    // no hex digits, no leading dot.
    for (const char* name : {".k.INI.0badf00d.tmp", ".k.INI.00000001.tmp", ".other.INI.0badf00d.tmp",
                             ".k.INI.0BADF00D.tmp", ".k.INI.xyz.tmp", "k.INI.0badf00d.tmp"})
        proftest::WriteBytes(dir.File(name), Bytes("left by a writer that was killed: password"));
    // A live writer holds its temporary's lock.
    proftest::WriteBytes(dir.File(".k.INI.12345678.tmp"), Bytes("being written"));
    // Must stay in scope during the write below, because the held lock is what marks this
    // temporary as in use.
    platform::LockedFile live;
    ASSERT_EQ(platform::OpenLocked(dir.File(".k.INI.12345678.tmp"), platform::LockKind::Exclusive,
                                   std::chrono::milliseconds(100), live, err),
              platform::OpenResult::Ok)
        << err;

    ASSERT_TRUE(platform::WriteFileAtomic(dir.File("k.INI"), Bytes("new"), {}, err)) << err;
    EXPECT_EQ(proftest::ReadBytes(dir.File("k.INI")), Bytes("new"));
    // Of the seven planted temporaries exactly the two stale ones are gone. The order is that of
    // List, by byte, so "0B" comes before "12".
    EXPECT_EQ(dir.List(), (std::vector<std::string>{".k.INI.0BADF00D.tmp", ".k.INI.12345678.tmp",
                                                    ".k.INI.xyz.tmp", ".other.INI.0badf00d.tmp",
                                                    "k.INI", "k.INI.0badf00d.tmp"}));
    // The new file is not left locked by its writer.
    platform::LockedFile reader;
    // A timeout of 0 allows no waiting, so this succeeds only if the lock is already free.
    EXPECT_EQ(platform::OpenLocked(dir.File("k.INI"), platform::LockKind::Exclusive,
                                   std::chrono::milliseconds(0), reader, err),
              platform::OpenResult::Ok)
        << err;
}

TEST(AtomicWrite, WritersKilledMidWriteLeaveNothingBehindTheNextWrite) {
    TempDir dir;
    std::string err;
    const std::string file = dir.File("k.INI");
    // 4 << 20 is 4 MiB.
    const std::vector<std::uint8_t> big(4 << 20, 'p');  // long enough to be caught writing
    ASSERT_TRUE(platform::WriteFileAtomic(file, Bytes("v0"), {}, err)) << err;
    // The kill lands at a different point each time, so several rounds raise the chance of hitting
    // a write half done.
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string e;
            // Never leaves the loop, so the child cannot run on into the rest of the test; only
            // the kill below ends it. A second entry in the directory tells the parent that a
            // temporary exists.
            for (;;) platform::WriteFileAtomic(file, big, {}, e);
        }
        // Let it get into a write (bounded: it is killed whatever it does).
        for (int w = 0; w < 200 && dir.List().size() < 2; ++w) ::usleep(1000);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // The killed writers have been waited for and their locks died with them, so this single write
    // can recognise every leftover as stale. The small content also shows that nothing of the big
    // writes remains.
    ASSERT_TRUE(platform::WriteFileAtomic(file, Bytes("last"), {}, err)) << err;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"k.INI"});
    EXPECT_EQ(proftest::ReadBytes(file), Bytes("last"));
}

TEST(AtomicWrite, ReadWholeFileReportsMissingFiles) {
    TempDir dir;
    std::vector<std::uint8_t> out;
    std::string err;
    EXPECT_FALSE(platform::ReadWholeFile(dir.File("none"), out, err));
    // The message has to name the file, since the caller may pass it on without adding the path.
    EXPECT_NE(err.find("none"), std::string::npos);
    proftest::WriteBytes(dir.File("some"), Bytes("abc"));
    ASSERT_TRUE(platform::ReadWholeFile(dir.File("some"), out, err)) << err;
    EXPECT_EQ(out, Bytes("abc"));
}

}  // namespace
