// Exception-report library: on a fatal signal it writes a crash report with a
// backtrace, then lets the signal end the process as it would have anyway.
//
// The report goes to standard error and is appended to "<program file>.TRP" in
// the current directory (for example "Tidewell.TRP"), created with mode 0600.
// Everything done inside the handler is async-signal-safe: raw write(2), no
// allocation, numbers formatted by hand, backtrace() preloaded at install.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int FatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t AltStackSize = 64 * 1024;
constexpr int MaxFrames = 64;

std::mutex installLock;
bool handlersInstalled = false;
char progName[80] = "";
char reportFile[NAME_MAX + 1] = "exceptq.TRP";
std::atomic<long> reportingThread{0};

// Each thread that installs gets its own alternate stack, so that a stack
// overflow can still be reported; it is released when the thread ends.
struct AltStack {
    void* mem = nullptr;
    std::size_t size = 0;
    ~AltStack() {
        if (mem == nullptr) return;
        stack_t cur{};
        if (::sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == mem) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        ::munmap(mem, size);
    }
};
thread_local AltStack altStack;

bool EnsureAltStack() {
    if (altStack.mem != nullptr) return true;
    stack_t cur{};
    if (::sigaltstack(nullptr, &cur) != 0) return false;
    // A stack that someone else set (a sanitizer's, say) is theirs to keep.
    if (!(cur.ss_flags & SS_DISABLE) && cur.ss_size >= AltStackSize / 2) return true;
    std::size_t size = AltStackSize;
    const long sys = ::sysconf(_SC_SIGSTKSZ);
    if (sys > 0 && static_cast<std::size_t>(sys) * 4 > size) size = static_cast<std::size_t>(sys) * 4;
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return false;
    stack_t st{};
    st.ss_sp = mem;
    st.ss_size = size;
    if (::sigaltstack(&st, nullptr) != 0) {
        ::munmap(mem, size);
        return false;
    }
    altStack.mem = mem;
    altStack.size = size;
    return true;
}

// --- async-signal-safe output ---

struct Out {
    int fds[2];
    int count;
    void Put(const char* s, std::size_t n) const {
        for (int i = 0; i < count; ++i) {
            const char* p = s;
            std::size_t left = n;
            while (left > 0) {
                const ssize_t w = ::write(fds[i], p, left);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                p += w;
                left -= static_cast<std::size_t>(w);
            }
        }
    }
    void Put(const char* s) const { Put(s, std::strlen(s)); }
    void Dec(long v) const {
        char buf[24];
        char* e = buf + sizeof buf;
        char* p = e;
        const bool neg = v < 0;
        unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            *--p = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (neg) *--p = '-';
        Put(p, static_cast<std::size_t>(e - p));
    }
    void Hex(std::uintptr_t v) const {
        char buf[2 + 2 * sizeof v];
        buf[0] = '0';
        buf[1] = 'x';
        for (std::size_t i = 0; i < 2 * sizeof v; ++i)
            buf[2 + i] = "0123456789abcdef"[(v >> (4 * (2 * sizeof v - 1 - i))) & 0xF];
        Put(buf, sizeof buf);
    }
};

const char* SignalName(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

void DefaultActionAgain(int sig) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // The signal is blocked while the handler runs, so it is delivered, with
    // its default action, as soon as the handler returns.
    ::raise(sig);
}

void Handler(int sig, siginfo_t* info, void* /*context*/) {
    const int savedErrno = errno;
    const long me = static_cast<long>(::gettid());
    long expected = 0;
    if (!reportingThread.compare_exchange_strong(expected, me)) {
        // Another thread is writing its report and will end the process; give
        // it a few seconds, then end it ourselves.
        for (int i = 0; i < 500; ++i) {
            struct timespec ts{0, 10 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
        }
        DefaultActionAgain(sig);
        errno = savedErrno;
        return;
    }

    Out out{{STDERR_FILENO, -1}, 1};
    const int file = ::open(reportFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file >= 0) out.fds[out.count++] = file;

    char thread[17] = "";
    ::prctl(PR_GET_NAME, thread, 0, 0, 0);
    thread[16] = '\0';

    out.Put("\n*** Crash report: ");
    out.Put(progName);
    out.Put("\nSignal: ");
    out.Put(SignalName(sig));
    out.Put(" (");
    out.Dec(sig);
    out.Put("), code ");
    out.Dec(info != nullptr ? info->si_code : 0);
    out.Put("\nAddress: ");
    out.Hex(info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    out.Put("\nProcess: ");
    out.Dec(static_cast<long>(::getpid()));
    out.Put("\nThread: ");
    out.Put(thread);
    out.Put(" (");
    out.Dec(me);
    out.Put(")\nBacktrace:\n");
    void* frames[MaxFrames];
    const int n = ::backtrace(frames, MaxFrames);
    for (int i = 0; i < out.count; ++i) ::backtrace_symbols_fd(frames, n, out.fds[i]);
    out.Put("*** End of crash report\n");
    if (file >= 0) ::close(file);

    DefaultActionAgain(sig);
    errno = savedErrno;
}

void SetReportFileName() {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    const char* base = std::strrchr(exe, '/');
    base = base != nullptr ? base + 1 : exe;
    // Only a plain file name is ever opened: anything unusual becomes '_'.
    std::size_t len = 0;
    for (const char* p = base; *p != '\0' && len + 5 < sizeof reportFile; ++p) {
        const char c = *p;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || (c == '.' && len > 0);
        reportFile[len++] = ok ? c : '_';
    }
    if (len == 0) return;
    std::memcpy(reportFile + len, ".TRP", 5);
}

struct Record {
    Record* prev_structure;
    void* ExceptionHandler;
};

}  // namespace

// record: the caller's registration record, filled in here; options: accepted
// and not interpreted; progname: the program's name and version for the report.
// 0 when the handlers are in place for the process and the calling thread.
extern "C" __attribute__((visibility("default"))) int InstallExceptq(void* record, const char* /*options*/,
                                                                     const char* progname) {
    if (!EnsureAltStack()) return 1;
    {
        std::lock_guard<std::mutex> g(installLock);
        if (!handlersInstalled) {
            if (progname != nullptr) {
                std::strncpy(progName, progname, sizeof progName - 1);
                progName[sizeof progName - 1] = '\0';
            }
            SetReportFileName();
            // backtrace() loads its unwinder on first use; do that now, not in a handler.
            void* warm[2];
            ::backtrace(warm, 2);
            struct sigaction sa{};
            sa.sa_sigaction = Handler;
            sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&sa.sa_mask);
            for (int s : FatalSignals) sigaddset(&sa.sa_mask, s);
            for (int s : FatalSignals)
                if (::sigaction(s, &sa, nullptr) != 0) return 2;
            handlersInstalled = true;
        }
    }
    if (record != nullptr) {
        auto* r = static_cast<Record*>(record);
        r->prev_structure = nullptr;
        r->ExceptionHandler = reinterpret_cast<void*>(&Handler);
    }
    return 0;
}
