// Preloaded into a test's child process (Setup's logic, or the stand-in
// server): counts every rename, which is also every profile write (the
// profile store replaces files by rename), and at a chosen one kills the
// process before the rename happens, or makes it and every later one fail
// as a full disk would. Built for the tests only.
//   KELVOR_SHIM_KILL_AT=N   SIGKILL at the Nth rename
//   KELVOR_SHIM_FAIL_FROM=N the Nth and every later rename fail (ENOSPC)
//   KELVOR_SHIM_COUNT=path  the count so far is written there at each rename
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

long Env(const char* name) {
    const char* v = ::getenv(name);
    return v ? ::strtol(v, nullptr, 10) : 0;
}

long count = 0;

// True when the call may go ahead.
bool Step() {
    ++count;
    if (const char* path = ::getenv("KELVOR_SHIM_COUNT")) {
        int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char buf[32];
            int n = ::snprintf(buf, sizeof buf, "%ld\n", count);
            if (n > 0 && ::write(fd, buf, static_cast<size_t>(n)) < 0) {
            }
            ::close(fd);
        }
    }
    long kill = Env("KELVOR_SHIM_KILL_AT");
    if (kill > 0 && count == kill) ::raise(SIGKILL);
    long fail = Env("KELVOR_SHIM_FAIL_FROM");
    if (fail > 0 && count >= fail) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
    static auto real = Next<int (*)(const char*, const char*)>("rename");
    if (!Step()) return -1;
    return real(from, to);
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
    static auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
    if (!Step()) return -1;
    return real(fd1, from, fd2, to);
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
    static auto real = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    if (!Step()) return -1;
    return real(fd1, from, fd2, to, flags);
}

}  // extern "C"
