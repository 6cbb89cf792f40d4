// Connects threads to the optional exception-report library libexceptq.so.
#include "Exceptq.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "ProgName.h"

namespace Exceptq {

namespace {

// Finds the report library's install entry at most once per process and offers it to each thread
// that asks. Start, Available and InstallExceptq all pass through the same once flag, so the first
// call does the search and concurrent callers wait for its result. A null entry pointer then means
// no reports, whether the search or an install failed.
constexpr const char* LibraryName = "libexceptq.so";
constexpr const char* EntryName = "InstallExceptq";
constexpr std::size_t OptCapacity = 16;
constexpr std::size_t ProgNameCapacity = 80;

struct State {
    std::once_flag LoadTried;
    // Set once at start; cleared by the first thread whose install fails.
    std::atomic<InstallEntry> fnInstall{nullptr};
    std::string OptStr = "I";
};

State& S() {
    // Built in static storage and never destroyed, so threads still running during process exit
    // can use it.
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* s = ::new (storage) State();
    return *s;
}

// The library stays loaded for the rest of the run once its entry is taken.
void TakeEntry(void* lib) {
    if (lib == nullptr) return;
    void* sym = ::dlsym(lib, EntryName);
    if (sym == nullptr) {
        ::dlclose(lib);
        return;
    }
    S().fnInstall.store(reinterpret_cast<InstallEntry>(sym));
}

void SearchAndLoad() {
    void* lib = ::dlopen(LibraryName, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        char exe[PATH_MAX];
        // readlink writes no terminating zero, so the string below is built from the returned
        // length.
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return;
        std::string path(exe, static_cast<std::size_t>(n));
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) return;
        // Keeps the slash: "/opt/app/server" becomes "/opt/app/" before the library name is added.
        path.resize(slash + 1);
        path += LibraryName;
        lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    TakeEntry(lib);
}

}  // namespace

void Start() { std::call_once(S().LoadTried, SearchAndLoad); }

void StartWithEntry(InstallEntry entry) {
    // Shares the flag with Start: it takes effect only if it comes first, and then no library is
    // searched for.
    std::call_once(S().LoadTried, [entry] { S().fnInstall.store(entry); });
}

bool Available() {
    Start();
    return S().fnInstall.load() != nullptr;
}

bool InstallExceptq(EXCEPTIONREGISTRATIONRECORD& record) {
    Start();
    State& s = S();
    std::string progName = ProgName::GetProgramName();
    // Leaves room for the terminating zero, so at most 79 characters are passed on.
    if (progName.size() >= ProgNameCapacity) progName.resize(ProgNameCapacity - 1);
    std::string opt = s.OptStr.substr(0, OptCapacity - 1);
    const InstallEntry fn = s.fnInstall.load();
    if (fn == nullptr) return false;
    // The entry returns 0 for success.
    if (fn(&record, opt.c_str(), progName.c_str()) == 0) return true;
    s.fnInstall.store(nullptr);  // no later thread tries again
    return false;
}

void UninstallExceptq(EXCEPTIONREGISTRATIONRECORD& record) {
    // Only clears the caller's record; the library is not called and stays available to other
    // threads.
    record.prev_structure = nullptr;
    record.ExceptionHandler = nullptr;
}

}  // namespace Exceptq
