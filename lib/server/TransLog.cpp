// The transaction log: file (through an interim file), console, local socket
// and syslog targets, with the two-row status area of the console.
#include "TransLog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "FileOps.h"
#include "Inet2Misc.h"
#include "MiscFuncs.h"
#include "MyClock.h"
#include "Paths.h"
#include "SplitScreen.h"
#include "TaskControl.h"
#include "Utf8.h"

namespace TransLog {

// Forms log lines and copies each to the chosen targets: disk, screen, a local socket and syslog.
// LogTransaction joins prefix and text, escapes and cuts them; AddToTransactionLog adds the time
// and hands the line on. Disk lines first enter an interim file, which an update task appends to
// the main log about once a minute. Socket lines wait in a ring that a pipe task empties to one
// reader. The shared State is divided among several mutexes. Lines logged before Start are
// dropped, and Finish ends and joins both tasks.
struct LogIDRecord {
    // Guards prefix, since one thread may revise it while another logs with the same ID.
    std::mutex m;
    std::string prefix;
};

void LogIDDeleter::operator()(LogIDRecord* p) const noexcept {
    std::default_delete<LogIDRecord>()(p);
}

namespace {

constexpr std::size_t PipeSlots = PipeRingSlots;
// The pipe is a line protocol (CR LF); the file is a Linux text file (LF).
constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view LF = "\n";

// Counting semaphore that a shutdown can always wake.
class CountSem {
public:
    void Signal() {
        {
            // Counting under the mutex keeps the signal from falling between a waiter's test and
            // its going to sleep.
            std::lock_guard lk(m_);
            ++count_;
        }
        cv_.notify_one();
    }
    // Waits for a signal or until stop() holds; true when a signal was taken.
    template <typename Stop>
    bool Wait(Stop stop) {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return count_ > 0 || stop(); });
        // A waiting signal is taken even when stop() holds too, so a true result does not rule out
        // a shutdown; the pipe task tests for that again.
        if (count_ > 0) {
            --count_;
            return true;
        }
        return false;
    }
    // The stop condition changes without m_ being held. Passing through the mutex once means that
    // a waiter is either already asleep and gets the notice, or will test the condition afresh.
    void WakeAll() {
        { std::lock_guard lk(m_); }
        cv_.notify_all();
    }
    // A request left from an earlier run would make the pipe task open a socket that no one asked
    // for.
    void Reset() {
        std::lock_guard lk(m_);
        count_ = 0;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};

// A ring of lines guarded by access. When InIndex equals OutIndex the ring is either empty or
// full, and the used flag of that slot tells which.
struct PipeState {
    std::mutex access;
    std::array<std::string, PipeSlots> Buffer;
    std::array<bool, PipeSlots> used{};
    std::uint32_t InIndex = 0;
    std::uint32_t OutIndex = 0;
    // Lines refused by a full ring since the pipe task last took its turn, unlike dropped, which
    // keeps adding up.
    std::uint32_t stuck = 0;
    std::uint64_t dropped = 0;  // no reader, a full ring, or cleared at disconnect
    bool PipeTaskRunning = false;
    // A reader is connected. Lines are queued only while this holds.
    bool open = false;
    std::condition_variable cv;  // entries waiting, or a change of PipeInUse
    TaskControl::JoinableTask task;
};

struct State {
    std::atomic<bool> started{false};
    std::atomic<bool> ShuttingDown{false};
    std::atomic<std::uint32_t> loglevel{0};
    // Kept apart from loglevel because the two differ for a while during a level change: targets
    // are switched off early and switched on late.
    std::atomic<std::uint32_t> targetBits{0};

    TransactionLogID InternalID;

    // FileLock: the interim file, the file names and the update task's copying.
    std::recursive_mutex FileLock;
    std::string TransactionLogName;
    std::string InterimLogName;
    FileOps::Channel interim;
    bool interimPending = false;  // an earlier merge failed; the file still waits

    // The "trlog update" task.
    std::mutex updMu;
    std::condition_variable updCv;
    bool updSignal = false;
    // Set by StopUpdateTask to ask the task for a last merge and its end.
    bool updateclosing = false;
    bool UpdateTaskRunning = false;
    TaskControl::JoinableTask updateTask;

    // Screen.
    bool ScreenAvailable = false;
    std::uint32_t ScreenWidth = 0;
    std::mutex topMu;
    std::string TopLine;
    std::string BlankLine;

    // Pipe and syslog users.
    std::mutex GlobalLock;
    std::uint32_t PipeUsers = 0;
    // Atomic because the pipe task tests it without GlobalLock, inside its wait condition.
    std::atomic<bool> PipeInUse{false};
    CountSem PipeOpenRequest;
    PipeState Pipe;
    std::string procname;  // guarded by GlobalLock
    std::uint32_t SyslogUsers = 0;
    std::atomic<bool> SyslogActive{false};

    // Wakes the pipe task out of poll() at shutdown.
    int wakeRead = -1;
    int wakeWrite = -1;

    // Syslog socket.
    std::mutex LogSocketLock;
    int LogSocket = -1;
    std::uint32_t syslogaddress = 0;  // network order
    std::uint16_t syslogPort = 514;
    std::string OurHostname;
    std::uint32_t Facility = 0;

    // The first failure to put a line on disk; guarded by FileLock.
    std::string diskFailure;
};

// Never destroyed: a thread may still log or look up while the program
// exits, and no destructor should run work at exit.
State& S() {
    // A plain byte array has no alignment of its own that would suit State, hence alignas.
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* s = ::new (storage) State();
    return *s;
}

// Reads the bits once, so a caller gets one consistent set even while the level is being changed.
TargetType Targets() { return DecodeLevel(S().targetBits.load()); }

std::uint32_t EncodeTargets(const TargetType& t) {
    return (t.todisk ? LevelDisk : 0) | (t.toscreen ? LevelScreen : 0) |
           (t.topipe ? LevelPipe : 0) | (t.tosyslog ? LevelSyslog : 0);
}

std::string Cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

std::string UpperASCII(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return r;
}

// Splits at the last "/" into directory (with its "/") and file name.
std::pair<std::string, std::string> SplitDir(std::string_view path) {
    auto pos = path.rfind('/');
    if (pos == std::string_view::npos) return {std::string(), std::string(path)};
    return {std::string(path.substr(0, pos + 1)), std::string(path.substr(pos + 1))};
}

// Only the file name is put in upper case, as the log's name rule asks; an
// existing file of the same name in another letter case is used as it is.
std::string NormaliseLogName(std::string_view name) {
    auto [dir, file] = SplitDir(name);
    std::string upper = UpperASCII(file);
    // A name without a directory is looked up in the current one, but the result keeps its bare
    // form.
    std::string lookIn = dir.empty() ? std::string(".") : dir;
    if (auto found = platform::FindCaseInsensitive(lookIn, upper)) return dir + *found;
    return dir + upper;
}

// The interim name: the file name cut at its last "." with ".$$$" added.
std::string InterimNameFor(const std::string& logName) {
    auto [dir, file] = SplitDir(logName);
    // The search is confined to the file name, so a dot in a directory name cuts nothing:
    // "/var/log.d/TRANS" gives "/var/log.d/TRANS.$$$".
    auto dot = file.rfind('.');
    if (dot != std::string::npos) file.resize(dot);
    return dir + file + ".$$$";
}

bool SameLogName(const std::string& a, const std::string& b) {
    auto [da, fa] = SplitDir(a);
    auto [db, fb] = SplitDir(b);
    return da == db && MiscFuncs::StringMatch(fa, fb);
}

std::string DirectoryOf(const std::string& path) {
    auto [dir, file] = SplitDir(path);
    (void)file;
    return dir.empty() ? std::string(".") : dir;
}

// Adds src to the end of dst (created when missing) and makes sure it has
// reached the disk before the caller deletes src. A missing src is nothing
// to do.
bool AppendFileTo(const std::string& src, const std::string& dst) {
    if (!FileOps::Exists(src)) return true;
    if (!FileOps::AppendFile(src, dst)) return false;
    // The flush needs an open channel, so the target is opened again after the append.
    FileOps::Channel c = FileOps::OpenOldFile(dst, true);
    return c.valid() && FileOps::Flush(c);
}

// FileLock held. Closes the interim file, appends it to the log file and
// deletes it; a failed append keeps the interim file for the next merge.
void CopyTransactionLogUpdates() {
    State& s = S();
    // With no open interim file and none pending there is nothing to merge, so an idle minute
    // touches no file.
    if (!s.interim.valid() && !s.interimPending) return;
    // Closed before it is read and deleted. The next line for the disk opens a new one.
    FileOps::CloseFile(s.interim);
    if (s.InterimLogName.empty() || s.TransactionLogName.empty()) return;
    if (AppendFileTo(s.InterimLogName, s.TransactionLogName)) {
        FileOps::DeleteFile(s.InterimLogName);
        s.interimPending = false;
    } else {
        // Taken at once, because later calls may overwrite errno.
        const int e = errno;
        s.interimPending = true;
        // Only the first failure is kept, since later ones are often its consequences.
        if (s.diskFailure.empty())
            s.diskFailure = "cannot append to " + s.TransactionLogName + ": " + std::strerror(e);
    }
}

void LogThreadIdentity(LogRef id);

void UpdateTaskBody() {
    State& s = S();
    ::pthread_setname_np(::pthread_self(), "trlog update");
    TransactionLogID id = CreateLogID("trlog ");
    LogThreadIdentity(id);
    for (;;) {
        bool leave;
        {
            std::unique_lock lk(s.updMu);
            // The condition is tested under updMu, so a request to close made just before the wait
            // is noticed at once instead of after a minute.
            s.updCv.wait_for(lk, std::chrono::milliseconds(60000),
                             [&] { return s.updSignal || s.updateclosing || s.ShuttingDown; });
            s.updSignal = false;
            // Noted before the merge but acted on after it, so the lines waiting at the time of
            // the request are still merged.
            leave = s.updateclosing || s.ShuttingDown;
        }
        {
            // updMu is already released here. Holding both would tie the order of the two locks to
            // that of other callers.
            std::lock_guard fl(s.FileLock);
            CopyTransactionLogUpdates();
        }
        if (leave) break;
    }
    DiscardLogID(id);
}

void StartUpdateTask() {
    State& s = S();
    std::lock_guard lk(s.updMu);
    if (s.UpdateTaskRunning) return;
    s.updateclosing = false;
    s.updSignal = false;
    // The flag takes the result of the creation, so after a failure a later call tries again.
    s.UpdateTaskRunning = TaskControl::CreateJoinableTask(UpdateTaskBody, "trlog update", s.updateTask);
}

// Merges what is waiting and ends the update task.
void StopUpdateTask() {
    State& s = S();
    {
        std::lock_guard fl(s.FileLock);
        // Done on the caller's thread, and also when no update task is running.
        CopyTransactionLogUpdates();
    }
    TaskControl::JoinableTask t;
    {
        std::lock_guard lk(s.updMu);
        if (!s.UpdateTaskRunning) return;
        s.updateclosing = true;
        // The handle is moved out so that the join happens without updMu, which the task itself
        // needs in order to see the request and leave.
        t = std::move(s.updateTask);
    }
    s.updCv.notify_all();
    if (t.joinable()) t.join();
    std::lock_guard lk(s.updMu);
    s.UpdateTaskRunning = false;
    s.updateclosing = false;
}

// ------------------------------------------------------------------ screen

void DrawTopRowsLocked() {
    // The caller holds topMu and the screen lock, in that order.
    State& s = S();
    SplitScreen::WriteStringAt(0, 0, s.TopLine);
    SplitScreen::WriteStringAt(1, 0, s.BlankLine);
}

void InitScreenInfo() {
    State& s = S();
    std::lock_guard tl(s.topMu);
    // Without a screen the width is 0, which makes UpdateTopScreenLine return at its limit test.
    if (!SplitScreen::NotDetached()) {
        s.ScreenAvailable = false;
        s.ScreenWidth = 0;
        s.TopLine.clear();
        s.BlankLine.clear();
        return;
    }
    s.ScreenAvailable = true;
    SplitScreen::LockScreen();
    SplitScreen::ClearScreen();
    s.ScreenWidth = SplitScreen::Columns();
    s.BlankLine.assign(s.ScreenWidth, ' ');
    s.TopLine = s.BlankLine;
    DrawTopRowsLocked();
    SplitScreen::SetBoundary(2, 0);
    SplitScreen::UnlockScreen();
    // Set after the drawing, so the dot is in the stored line but reaches the screen with the next
    // redraw.
    if (!s.TopLine.empty()) s.TopLine[0] = '.';
}

// Something scrolled over the top area when row 1 no longer starts blank.
void CheckTopRows() {
    State& s = S();
    if (!s.ScreenAvailable) return;
    std::lock_guard tl(s.topMu);
    SplitScreen::LockScreen();
    // Two columns suffice as a sign: row 1 is drawn all blank, so other text there means that both
    // rows need drawing again.
    std::string head = SplitScreen::RowText(1).substr(0, 2);
    if (head.size() < 2 || head[0] != ' ' || head[1] != ' ') DrawTopRowsLocked();
    SplitScreen::UnlockScreen();
}

// ------------------------------------------------------------------ pipe

void PipeTaskBody();

void CopyToPipe(const std::string& line) {
    State& s = S();
    PipeState& p = s.Pipe;
    {
        std::lock_guard lk(p.access);
        // The task is created by the first line meant for the pipe, not by the level change. The
        // open request signalled earlier stays counted until the task takes it.
        if (!p.PipeTaskRunning && !s.ShuttingDown) {
            p.PipeTaskRunning = TaskControl::CreateJoinableTask(PipeTaskBody, "pipe output", p.task);
        }
        // Without a reader nothing is kept for later; the line is merely counted.
        if (!p.open) {
            ++p.dropped;
            return;
        }
        // A full ring refuses the new line and keeps the older ones, so a slow reader never makes
        // the logging thread wait.
        if (p.used[p.InIndex]) {
            ++p.stuck;
            ++p.dropped;
            return;
        }
        // The limit is above MaxLineText because the line already has the time in front of its
        // text.
        p.Buffer[p.InIndex] = Cut(line, MaxLineText + 19 + 1);
        p.used[p.InIndex] = true;
        p.InIndex = (p.InIndex + 1) % PipeSlots;
    }
    p.cv.notify_all();
}

// Waits until fd is ready for `events` or the module shuts down.
bool WaitFd(int fd, short events) {
    State& s = S();
    for (;;) {
        // Finish writes one byte to the wake pipe and no one reads it, so the descriptor stays
        // readable and later calls return at once as well. poll ignores a negative descriptor,
        // which covers a wake pipe that could not be made.
        pollfd fds[2] = {{fd, events, 0}, {s.wakeRead, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Shutdown wins over a descriptor that is ready at the same moment.
        if (fds[1].revents != 0 || s.ShuttingDown) return false;
        // An error or a hang-up also counts as ready, so that the caller's next accept or send
        // meets the failure itself.
        if (fds[0].revents & (events | POLLERR | POLLHUP)) return true;
    }
}

// The listening socket "<procname>TransLog" in the log's directory, owner
// only. It is bound inside a private directory, given mode 0600 and only
// then renamed into place, so nobody else can connect in between. A stale
// socket of ours is replaced; any other file of that name is left alone.
int CreatePipeSocket(std::string& path) {
    State& s = S();
    std::string dir;
    {
        // This lock and GlobalLock are taken one after the other, never together, so no lock order
        // arises between them.
        std::lock_guard fl(s.FileLock);
        dir = DirectoryOf(s.TransactionLogName);
    }
    {
        std::lock_guard gl(s.GlobalLock);
        path = platform::JoinPath(dir, s.procname + "TransLog");
    }
    struct stat st{};
    // lstat does not follow a symbolic link, so a link of that name counts as some other file and
    // is left alone.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return -1;
        ::unlink(path.c_str());
    }
    std::string tmpl = platform::JoinPath(dir, ".translog.XXXXXX");
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    // mkdtemp writes the chosen name into its argument, which must be writable and end in NUL.
    tmp.push_back('\0');
    if (::mkdtemp(tmp.data()) == nullptr) return -1;
    std::string tmpdir(tmp.data());
    std::string tmpsock = tmpdir + "/s";
    int fd = -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Both names must fit sun_path with their NUL: the temporary one for bind, the final one for
    // readers that connect by it.
    if (tmpsock.size() < sizeof addr.sun_path && path.size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, tmpsock.c_str(), tmpsock.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            // The order matters. Listening starts before the rename, so a reader that sees the
            // final name can connect at once. RENAME_NOREPLACE makes the rename fail if another
            // file took the name after the stale socket was removed.
            bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                      ::chmod(tmpsock.c_str(), 0600) == 0 && ::listen(fd, 1) == 0 &&
                      ::renameat2(AT_FDCWD, tmpsock.c_str(), AT_FDCWD, path.c_str(),
                                  RENAME_NOREPLACE) == 0;
            if (!ok) {
                ::close(fd);
                fd = -1;
            }
        }
    }
    ::unlink(tmpsock.c_str());
    ::rmdir(tmpdir.c_str());
    return fd;
}

// Removes the socket's name, so a second reader cannot connect while one is served.
void RemovePipeSocket(const std::string& path) {
    struct stat there{};
    // Unlinking takes away the name alone; a connection already accepted goes on. Anything that is
    // not a socket stays.
    if (::lstat(path.c_str(), &there) == 0 && S_ISSOCK(there.st_mode)) ::unlink(path.c_str());
}

// Each round answers one open request: make the socket, accept one reader, send lines until the
// reader, the last user or the module goes away, then clear the ring.
void PipeTaskBody() {
    State& s = S();
    PipeState& p = s.Pipe;
    ::pthread_setname_np(::pthread_self(), "pipe output");
    TransactionLogID id = CreateLogID("pipelog ");
    LogThreadIdentity(id);
    auto stop = [&] { return s.ShuttingDown.load(); };
    for (;;) {
        if (!s.PipeOpenRequest.Wait(stop)) break;
        // Wait also returns true for a signal still counted during shutdown.
        if (s.ShuttingDown) break;
        std::string path;
        int lfd = CreatePipeSocket(path);
        if (lfd < 0) continue;
        int cfd = -1;
        if (WaitFd(lfd, POLLIN)) cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        // One reader at a time: the name disappears while one is served.
        RemovePipeSocket(path);
        ::close(lfd);
        if (cfd < 0) {
            if (s.ShuttingDown) break;
            continue;
        }
        {
            std::lock_guard lk(p.access);
            // From here on CopyToPipe queues lines; those logged before the reader connected were
            // counted as dropped.
            p.open = true;
        }
        bool ok = true;
        // PipeInUse turns false when the last user leaves the pipe target, which ends the service
        // of this reader.
        while (ok && s.PipeInUse && !s.ShuttingDown) {
            std::string line;
            bool have = false;
            {
                std::unique_lock lk(p.access);
                p.cv.wait(lk, [&] {
                    return p.used[p.OutIndex] || !s.PipeInUse || s.ShuttingDown;
                });
                if (p.used[p.OutIndex]) {
                    // The line is moved out under the lock and sent after its release, so a slow
                    // reader does not hold up threads that are logging.
                    line = std::move(p.Buffer[p.OutIndex]);
                    p.Buffer[p.OutIndex].clear();
                    p.used[p.OutIndex] = false;
                    p.OutIndex = (p.OutIndex + 1) % PipeSlots;
                    have = true;
                }
                p.stuck = 0;
            }
            // Woken without a line: the loop condition decides whether to go on or to leave.
            if (!have) continue;
            line.append(CRLF);
            std::string_view rest = line;
            while (ok && !rest.empty()) {
                // Waiting happens here and not in send, because only this wait can be ended by a
                // shutdown.
                if (!WaitFd(cfd, POLLOUT)) {
                    ok = false;
                    break;
                }
                // MSG_NOSIGNAL turns a vanished reader into an error instead of a SIGPIPE, which
                // would by default end the process.
                ssize_t n = ::send(cfd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0) {
                    // Both cases are temporary, so the same remainder goes back to the wait.
                    if (errno == EINTR || errno == EAGAIN) continue;
                    ok = false;
                    // The reader went away: make the socket anew for the next one.
                    if (!s.ShuttingDown) s.PipeOpenRequest.Signal();
                    break;
                }
                // send may take just part of the line; the loop goes on with what is left.
                rest.remove_prefix(std::size_t(n));
            }
        }
        {
            // Lines still queued are counted as dropped and both indices return to 0, so the next
            // reader starts with fresh lines and not with leftovers.
            std::lock_guard lk(p.access);
            p.open = false;
            for (std::size_t i = 0; i < PipeSlots; ++i) {
                if (p.used[i]) ++p.dropped;
                p.used[i] = false;
                p.Buffer[i].clear();
            }
            p.InIndex = p.OutIndex = 0;
        }
        ::close(cfd);
        if (s.ShuttingDown) break;
    }
    DiscardLogID(id);
}

// ------------------------------------------------------------------ syslog

// LogSocketLock held.
void GetOurHostName() {
    State& s = S();
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Connecting the socket made the kernel choose a local address, and that address is what gets
    // looked up. Each early return keeps the name already stored.
    if (::getsockname(s.LogSocket, reinterpret_cast<sockaddr*>(&local), &len) != 0) return;
    std::string name;
    if (!Inet2Misc::AddressToHostName(local.sin_addr.s_addr, name)) return;
    if (name.empty()) return;
    // A name starting with "[" is kept whole, since cutting at its first dot would leave a
    // fragment. Otherwise "host.example.org" becomes "host".
    if (name[0] != '[') {
        auto dot = name.find('.');
        if (dot != std::string::npos) name.resize(dot);
    }
    s.OurHostname = name;
}

void StartSyslogging() {
    State& s = S();
    std::lock_guard lk(s.LogSocketLock);
    // A socket left open would leak when syslogging is started twice in a row.
    if (s.LogSocket >= 0) ::close(s.LogSocket);
    s.LogSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.LogSocket < 0) return;
    // Connecting a datagram socket sends nothing. It fixes the destination for send and lets the
    // kernel pick the local address that GetOurHostName reads.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.syslogPort);
    to.sin_addr.s_addr = s.syslogaddress;
    (void)::connect(s.LogSocket, reinterpret_cast<sockaddr*>(&to), sizeof to);
    GetOurHostName();
}

void StopSyslogging() {
    State& s = S();
    std::lock_guard lk(s.LogSocketLock);
    if (s.LogSocket >= 0) ::close(s.LogSocket);
    s.LogSocket = -1;
}

void CopyToSyslog(const std::string& line) {
    State& s = S();
    std::string procname;
    std::uint32_t facility;
    {
        // The two values are copied and GlobalLock is released before LogSocketLock is taken, so
        // the locks never nest here.
        std::lock_guard gl(s.GlobalLock);
        procname = s.procname;
        facility = s.Facility;
    }
    std::lock_guard lk(s.LogSocketLock);
    if (s.LogSocket < 0) return;
    std::string msg = "<";
    // The syslog priority is the facility times 8 plus the severity, here 6 for informational.
    // Facility 1 gives "<14>".
    MiscFuncs::AppendCard(facility * 8 + 6, msg);
    msg += '>';
    MyClock::AppendSyslogDateTimeString(msg);
    msg += ' ';
    msg += s.OurHostname;
    msg += ' ';
    msg += procname;
    msg += ": ";
    msg += line;
    // The whole datagram counts towards the limit, header included. It is sent without waiting and
    // the result is ignored, so a full socket buffer costs the line but does not hold up logging.
    if (msg.size() > MaxSyslogDatagram) msg.resize(MaxSyslogDatagram);
    (void)::send(s.LogSocket, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// GlobalLock taken inside.
void StartStopPipeAndSyslog(bool usepipe, bool hadpipe, bool usesyslog, bool hadsyslog) {
    State& s = S();
    std::unique_lock gl(s.GlobalLock);
    // Only a change counts. Calling with the same old and new value must leave the user counts
    // alone, or they would drift.
    if (usepipe != hadpipe) {
        if (!usepipe) {
            if (s.PipeUsers > 0 && --s.PipeUsers == 0) {
                // The flag is cleared first, then the pipe's mutex is passed through once, so the
                // pipe task cannot test the old value and go to sleep after the notice.
                s.PipeInUse = false;
                { std::lock_guard lk(s.Pipe.access); }
                s.Pipe.cv.notify_all();
            }
        } else {
            // Only the first user asks for a socket. Further users share it, and a second request
            // would make the task open another one later.
            if (s.PipeUsers == 0) s.PipeOpenRequest.Signal();
            ++s.PipeUsers;
            s.PipeInUse = true;
        }
    }
    if (usesyslog != hadsyslog) {
        if (!usesyslog) {
            if (s.SyslogUsers > 0 && --s.SyslogUsers == 0) {
                s.SyslogActive = false;
                // Released because the syslog functions take LogSocketLock and starting can wait
                // for a name look-up; other users of GlobalLock should not wait for that.
                gl.unlock();
                StopSyslogging();
                gl.lock();
            }
        } else {
            // Noted before the count goes up, since the lock is given up during the start.
            bool first = s.SyslogUsers == 0;
            ++s.SyslogUsers;
            if (first) {
                gl.unlock();
                StartSyslogging();
                gl.lock();
            }
            s.SyslogActive = true;
        }
    }
}

// ------------------------------------------------------------------ lines

void AddToTransactionLog(const std::string& text) {
    State& s = S();
    // Taken once, so that a level change in the middle does not treat one line by two sets of
    // targets.
    TargetType t = Targets();
    std::string line = MyClock::CurrentTimeToString();
    line += ' ';
    line += text;
    if (t.todisk) {
        std::lock_guard fl(s.FileLock);
        // Opened when needed: each merge closes and deletes the interim file, and the next line
        // begins it anew.
        if (!s.interim.valid() && !s.InterimLogName.empty())
            s.interim = FileOps::OpenAtEnd(s.InterimLogName);
        // Saved before other calls can change it. It has a meaning only in the branch where
        // opening failed.
        const int openErrno = errno;
        if (s.interim.valid()) {
            std::string out = line;
            out.append(LF);
            // Flushed line by line, and a failure of either step is noted as the disk failure.
            if (!FileOps::FWriteString(s.interim, out) || !FileOps::Flush(s.interim)) {
                const int e = errno;
                if (s.diskFailure.empty())
                    s.diskFailure = "cannot write " + s.InterimLogName + ": " + std::strerror(e);
            }
        } else if (s.diskFailure.empty() && !s.InterimLogName.empty()) {
            s.diskFailure = "cannot open " + s.InterimLogName + ": " + std::strerror(openErrno);
        }
    }
    if (t.toscreen && s.ScreenAvailable) {
        SplitScreen::LockScreen();
        SplitScreen::WriteString(line);
        SplitScreen::WriteLn();
        SplitScreen::UnlockScreen();
    }
    if (t.topipe) CopyToPipe(line);
    if (t.tosyslog) CopyToSyslog(line);
    // Runs whatever the targets are, because other output can also have scrolled over the status
    // rows.
    CheckTopRows();
}

std::uint32_t ThreadOrdinal() {
    static std::atomic<std::uint32_t> next{2};
    thread_local std::uint32_t ordinal = 0;
    if (ordinal == 0) {
        // On Linux the main thread's kernel ID equals the process ID, and it gets 1. Other threads
        // get 2, 3 and so on in the order in which they first ask, and keep their number.
        ordinal = (::getpid() == pid_t(::syscall(SYS_gettid))) ? 1u : next.fetch_add(1);
    }
    return ordinal;
}

void LogThreadIdentity(LogRef id) { LogThreadID(id); }

}  // namespace

// ------------------------------------------------------------------ public

TargetType DecodeLevel(std::uint32_t level) {
    // Only the lowest four bits count: 19 is treated as 3, and 16 as 0, which is no target at all.
    level %= 16;
    return TargetType{(level & LevelDisk) != 0, (level & LevelScreen) != 0,
                      (level & LevelPipe) != 0, (level & LevelSyslog) != 0};
}

TransactionLogID CreateLogID(std::string_view code) {
    TransactionLogID id(std::make_unique<LogIDRecord>().release());
    // A longer code is cut, not refused.
    id->prefix = Cut(code, MaxPrefixLength);
    return id;
}

void DiscardLogID(TransactionLogID& id) { id.reset(); }

TransactionLogID NILLogID() { return TransactionLogID(); }

std::string GetLogPrefix(LogRef LogID) {
    // A null ID gives an empty prefix. Otherwise the copy is made under the lock, so a later
    // revision does not change it.
    if (!LogID) return std::string();
    std::lock_guard lk(LogID.get()->m);
    return LogID.get()->prefix;
}

void GetLogPrefix(LogRef LogID, std::string& code) { code = GetLogPrefix(LogID); }

void ReviseLogPrefix(LogRef LogID, std::string_view newchars) {
    if (!LogID) return;
    std::lock_guard lk(LogID.get()->m);
    LogID.get()->prefix = Cut(newchars, MaxPrefixLength);
}

void LogTransaction(LogRef id, std::string_view text) {
    State& s = S();
    // Without an ID, before Start or at level 0 the line is discarded before any work is done on
    // it.
    if (!id || !s.started || s.loglevel.load() == 0) return;
    std::string buffer;
    {
        std::lock_guard lk(id.get()->m);
        // Copied under the ID's own lock, which is released before any target is written.
        buffer = id.get()->prefix;
    }
    buffer += "  ";
    // Escaped here, where the line is formed, so that the file, screen, pipe and syslog
    // copies all get the same harmless text (the Part logs peer text unchanged).
    buffer += EscapeControls(text);
    if (buffer.size() > MaxLineText) {
        std::size_t cut = MaxLineText;
        // Not in the middle of a character.
        while (cut > 0 && (static_cast<unsigned char>(buffer[cut]) & 0xC0) == 0x80) --cut;
        buffer.resize(cut);
    }
    AddToTransactionLog(buffer);
}

std::string EscapeControls(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Tabs and printable ASCII are copied directly. CR and LF are not among them, so one call
        // cannot produce several log lines.
        if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A whole UTF-8 sequence of a printable character stays as it is.
        char32_t cp = 0;
        const std::size_t n = Utf8::Decode(text.substr(i), cp);
        // A control character in valid UTF-8 form is escaped as well, not just broken sequences.
        const bool valid = n != 0 && !Utf8::IsControl(cp);
        if (valid) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        // One byte is escaped at a time: 0x0A has the halves 0 and 10 and becomes "\x0a". Decoding
        // starts afresh at the next byte, so a valid character after a broken one survives.
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        ++i;
    }
    return out;
}

std::string DiskFailure() {
    State& s = S();
    std::lock_guard fl(s.FileLock);
    // Empty means that no failure was recorded. A later success does not clear the text.
    return s.diskFailure;
}

void LogTransaction(LogRef id, const char* text, std::size_t length) {
    // A null text counts as empty whatever length says, so no view over a null pointer with a
    // length is made.
    LogTransaction(id, std::string_view(text, text ? length : 0));
}

void LogTransactionL(LogRef id, std::string_view text) { LogTransaction(id, text); }

void LogThreadID(LogRef logID) {
    if (!logID) return;
    // Gives the thread's small ordinal and its kernel ID, both in decimal and in hexadecimal.
    std::uint32_t ordinal = ThreadOrdinal();
    auto tid = std::uint32_t(::syscall(SYS_gettid));
    std::string text = "tib_ordinal=";
    MiscFuncs::AppendCard(ordinal, text);
    text += " (";
    MiscFuncs::AppendHex(ordinal, text);
    text += " hex), tib2_ultid=";
    MiscFuncs::AppendCard(tid, text);
    text += " (";
    MiscFuncs::AppendHex(tid, text);
    text += " hex)";
    LogTransaction(logID, text);
}

void StartTransactionLogging(std::string_view LogfileName, std::uint32_t level) {
    State& s = S();
    if (!s.started) return;
    // Logged before anything changes, so it goes to the old files and targets.
    LogTransactionL(s.InternalID, "Entering StartTransactionLogging");
    level %= 16;
    std::string newName = NormaliseLogName(LogfileName);
    bool changed;
    {
        // Merge, move and rename in one hold of FileLock, so that a line
        // logged meanwhile lands in the new files and is never left behind.
        std::lock_guard fl(s.FileLock);
        changed = !SameLogName(newName, s.TransactionLogName);
        if (changed) {
            // The interim lines join the old log first, so that the move below carries them over
            // in their order.
            CopyTransactionLogUpdates();
            const std::string& old = s.TransactionLogName;
            if (!old.empty() && !s.interimPending) {
                // The old log is deleted only after its text has been added to the new one and
                // flushed. With an interim file still pending the old log stays where it is.
                if (AppendFileTo(old, newName)) FileOps::DeleteFile(old);
            }
            if (s.interimPending) {
                // The old interim file could not be merged: carry it over too.
                if (AppendFileTo(s.InterimLogName, newName)) {
                    FileOps::DeleteFile(s.InterimLogName);
                    s.interimPending = false;
                }
            }
            s.TransactionLogName = newName;
            s.InterimLogName = InterimNameFor(newName);
        }
    }
    // Repeating the current name and level has no effect, so user counts and tasks stay as they
    // are.
    if (!changed && level == s.loglevel.load()) return;
    TargetType oldT = Targets();
    TargetType newT = DecodeLevel(level);
    s.loglevel = level;
    // The disk bit goes off before the task is stopped, so that new lines stop entering the
    // interim file ahead of the last merge.
    if (oldT.todisk && !newT.todisk) {
        TargetType tmp = oldT;
        tmp.todisk = false;
        s.targetBits = EncodeTargets(tmp);
        StopUpdateTask();
    }
    if (newT.todisk) StartUpdateTask();
    StartStopPipeAndSyslog(newT.topipe, oldT.topipe, newT.tosyslog, oldT.tosyslog);
    // Set last, so that a newly chosen target is ready before lines are sent to it. A line still
    // meant for a closed syslog socket is dropped by CopyToSyslog.
    s.targetBits = EncodeTargets(newT);
}

void SetProcname(std::string_view name, std::uint32_t facility) {
    State& s = S();
    std::lock_guard gl(s.GlobalLock);
    // The name becomes part of the socket's file name and of each syslog line. A socket already
    // waiting keeps its old name until it is made anew.
    s.procname = Cut(name, 31);
    s.Facility = facility;
}

void SetSyslogHost(std::string_view hostname) {
    State& s = S();
    std::string host(hostname);
    std::uint32_t addr = 0;
    bool found = false;
    in_addr a{};
    // A dotted address is taken directly and needs no look-up.
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
        addr = a.s_addr;
        found = true;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
            addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
            found = true;
        }
        if (res) ::freeaddrinfo(res);
    }
    // An unknown host leaves the previous address in use.
    if (!found) return;
    {
        // The lock must be released before the restart below, since stopping and starting take the
        // same non-recursive mutex.
        std::lock_guard lk(s.LogSocketLock);
        s.syslogaddress = addr;
    }
    // The destination was fixed when the socket was connected, so a new address takes effect with
    // a new socket only.
    if (s.SyslogActive) {
        StopSyslogging();
        StartSyslogging();
    }
}

void SetSyslogPort(std::uint16_t port) {
    State& s = S();
    {
        std::lock_guard lk(s.LogSocketLock);
        s.syslogPort = port;
    }
    // As with the host, the open socket still points to the old port.
    if (s.SyslogActive) {
        StopSyslogging();
        StartSyslogging();
    }
}

void UpdateTopScreenLine(std::uint32_t pos, std::string_view newstring) {
    State& s = S();
    std::lock_guard tl(s.topMu);
    // Cut at the screen's edge, never changing the stored line's length.
    const std::size_t limit = std::min<std::size_t>(s.ScreenWidth, s.TopLine.size());
    if (pos >= limit) return;
    // With 80 columns, position 75 and ten characters, five are shown. Replacing as many
    // characters as are put in keeps the length of the line.
    std::string_view shown = newstring.substr(0, std::min<std::size_t>(newstring.size(), limit - pos));
    s.TopLine.replace(pos, shown.size(), shown);
    if (s.ScreenAvailable) {
        SplitScreen::LockScreen();
        SplitScreen::WriteStringAt(0, pos, shown);
        SplitScreen::UnlockScreen();
    }
}

std::string SaveTopScreenLine() {
    State& s = S();
    std::lock_guard tl(s.topMu);
    return s.TopLine;
}

void SaveTopScreenLine(std::string& string) { string = SaveTopScreenLine(); }

void RestoreTopScreenLine(std::string_view string) {
    State& s = S();
    std::lock_guard tl(s.topMu);
    // The restored line may differ in length from the screen width; UpdateTopScreenLine allows for
    // that by taking the smaller of the two.
    s.TopLine = Cut(string, 1053);
    if (s.ScreenAvailable) {
        SplitScreen::LockScreen();
        DrawTopRowsLocked();
        SplitScreen::UnlockScreen();
    }
}

std::uint32_t CurrentLevel() { return S().loglevel.load(); }

std::string CurrentLogFileName() {
    std::lock_guard fl(S().FileLock);
    return S().TransactionLogName;
}

std::string CurrentInterimFileName() {
    std::lock_guard fl(S().FileLock);
    return S().InterimLogName;
}

std::string CurrentPipePath() {
    // Builds the name just as CreatePipeSocket does, without looking whether a socket exists there
    // now.
    State& s = S();
    std::string dir;
    {
        std::lock_guard fl(s.FileLock);
        dir = DirectoryOf(s.TransactionLogName);
    }
    std::lock_guard gl(s.GlobalLock);
    return platform::JoinPath(dir, s.procname + "TransLog");
}

bool PipeReaderConnected() {
    std::lock_guard lk(S().Pipe.access);
    return S().Pipe.open;
}

std::uint64_t PipeLinesDropped() {
    std::lock_guard lk(S().Pipe.access);
    return S().Pipe.dropped;
}

std::size_t PipeLinesWaiting() {
    PipeState& p = S().Pipe;
    std::lock_guard lk(p.access);
    // The flags are counted because equal indices can mean an empty or a full ring.
    return std::size_t(std::count(p.used.begin(), p.used.end(), true));
}

void FlushLog() {
    std::lock_guard fl(S().FileLock);
    // Merges on the caller's thread instead of waiting for the update task.
    CopyTransactionLogUpdates();
}

void Start(const StartOptions& options) {
    State& s = S();
    // A second Start without a Finish in between changes nothing.
    if (s.started) return;
    // Must be cleared before any task is created, or the new task would leave at once.
    s.ShuttingDown = false;
    {
        std::lock_guard lk(s.LogSocketLock);
        s.OurHostname = "localhost";
        s.LogSocket = -1;
        s.syslogPort = options.syslogPort;
    }
    SetProcname("", 0);
    SetSyslogHost("127.0.0.1");
    {
        std::lock_guard gl(s.GlobalLock);
        s.PipeUsers = 0;
        s.SyslogUsers = 0;
    }
    s.loglevel = 0;
    s.targetBits = 0;
    s.SyslogActive = false;
    s.PipeInUse = false;
    s.PipeOpenRequest.Reset();
    {
        std::lock_guard lk(s.Pipe.access);
        for (std::size_t i = 0; i < PipeSlots; ++i) {
            s.Pipe.used[i] = false;
            s.Pipe.Buffer[i].clear();
        }
        s.Pipe.InIndex = s.Pipe.OutIndex = 0;
        s.Pipe.dropped = 0;
        s.Pipe.stuck = 0;
        s.Pipe.PipeTaskRunning = false;
        s.Pipe.open = false;
    }
    int fds[2];
    // If the pipe cannot be made both ends stay -1, and WaitFd then polls just the one descriptor.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        s.wakeRead = fds[0];
        s.wakeWrite = fds[1];
    }
    {
        std::lock_guard fl(s.FileLock);
        FileOps::CloseFile(s.interim);
        s.interimPending = false;
        std::string initial = platform::JoinPath(options.initialDirectory, "InitialLog.log");
        // Until StartTransactionLogging names the real log, lines go to this one; its text is then
        // moved over.
        s.TransactionLogName = NormaliseLogName(initial);
        s.InterimLogName = InterimNameFor(s.TransactionLogName);
    }
    InitScreenInfo();
    // The level is still 0 here, so lines from other threads are dropped until the target bits are
    // nearly set.
    s.started = true;
    // A process without a screen starts with the disk only: a screen-only
    // start level there would drop every line logged before the real start.
    std::uint32_t level = s.ScreenAvailable ? (LevelDisk | LevelScreen) : LevelDisk;
    s.loglevel = level;
    s.targetBits = level;
    // Comes after the level and targets are set, because the task logs its identity at once and
    // that line would otherwise be lost.
    StartUpdateTask();
    s.InternalID = CreateLogID("*******");
}

void Finish() {
    State& s = S();
    if (!s.started) return;
    // Must come before ShuttingDown is set, while the targets are still being served.
    LogTransactionL(s.InternalID, "Transaction logging closing down");
    s.ShuttingDown = true;
    {
        // Passing through the mutex closes the gap between the pipe task's test of the flag and
        // its sleep; without it the notice could be missed.
        std::lock_guard lk(s.Pipe.access);
    }
    s.Pipe.cv.notify_all();
    s.PipeOpenRequest.WakeAll();
    // A condition variable does not reach a thread inside poll, so the pipe task is also woken
    // through the descriptor.
    if (s.wakeWrite >= 0) {
        char b = 1;
        (void)!::write(s.wakeWrite, &b, 1);
    }
    {
        std::lock_guard lk(s.updMu);
    }
    s.updCv.notify_all();
    // Merges the interim file before the update task is joined.
    StopUpdateTask();
    TaskControl::JoinableTask pipeTask;
    {
        std::lock_guard lk(s.Pipe.access);
        // Moved out under the lock that CopyToPipe holds when it creates the task, then joined
        // without it, since the ending task takes the lock to clear the ring.
        pipeTask = std::move(s.Pipe.task);
    }
    if (pipeTask.joinable()) pipeTask.join();
    StopSyslogging();
    s.started = false;
    s.loglevel = 0;
    s.targetBits = 0;
    {
        std::lock_guard fl(s.FileLock);
        // A line logged after the last merge may have opened the interim file again.
        FileOps::CloseFile(s.interim);
    }
    DiscardLogID(s.InternalID);
    // Closed only after the pipe task has been joined, because its poll uses this descriptor and
    // the number could be given to another file.
    if (s.wakeRead >= 0) ::close(s.wakeRead);
    if (s.wakeWrite >= 0) ::close(s.wakeWrite);
    // Marks both ends as absent, so a later run whose pipe cannot be made does not use or close
    // old numbers.
    s.wakeRead = s.wakeWrite = -1;
}

}  // namespace TransLog
