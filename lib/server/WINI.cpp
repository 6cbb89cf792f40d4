// Server profile selection and the shared, counted master-profile handle.
#include "WINI.h"

#include "Paths.h"

namespace WINI {

namespace {

struct State {
    std::mutex lock;  // guards everything below
    std::string serverDir;
    bool TNImode = false;
    std::string baseName = "Kelvor.INI";
    // The open master profile while any use is outstanding, with the name
    // it was opened on; uses hold it by shared ownership.
    std::weak_ptr<SharedProfile> current;
    std::string currentName;
};

// Never destroyed: a thread may still log or look up while the program
// exits, and no destructor should run work at exit.
State& S() {
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* s = ::new (storage) State();
    return *s;
}

std::string FullName(const State& s) { return platform::JoinPath(s.serverDir, s.baseName); }

}  // namespace

void Start() {
    State& s = S();
    std::lock_guard lk(s.lock);
    s.TNImode = false;
    s.baseName = "Kelvor.INI";
    s.current.reset();
    s.currentName.clear();
}

void Finish() {
    State& s = S();
    std::lock_guard lk(s.lock);
    s.current.reset();
    s.currentName.clear();
}

void SetServerDirectory(std::string_view dir) {
    State& s = S();
    std::lock_guard lk(s.lock);
    s.serverDir = std::string(dir);
}

std::string ServerDirectory() {
    State& s = S();
    std::lock_guard lk(s.lock);
    return s.serverDir;
}

void SetTNIMode(bool useTNI) {
    State& s = S();
    std::lock_guard lk(s.lock);
    s.TNImode = useTNI;
    s.baseName = useTNI ? "Kelvor.TNI" : "Kelvor.INI";
}

bool TNIMode() {
    State& s = S();
    std::lock_guard lk(s.lock);
    return s.TNImode;
}

std::string INIFilename() {
    State& s = S();
    std::lock_guard lk(s.lock);
    return FullName(s);
}

INIHandle OpenINI() {
    State& s = S();
    std::lock_guard lk(s.lock);
    std::string name = FullName(s);
    if (auto p = s.current.lock(); p && s.currentName == name) return INIHandle(std::move(p));
    // A use opened before a change of mode keeps its own file; new uses get
    // the file of the current mode.
    auto p = std::make_shared<SharedProfile>();
    p->h = Profile::OpenINIFile(name);
    if (Profile::INIValid(p->h)) {
        s.current = p;
        s.currentName = name;
    }
    return INIHandle(std::move(p));
}

void CloseINI(INIHandle& h) { h.Reset(); }

INIHandle OpenProfileFile(std::string_view fileName) {
    auto p = std::make_shared<SharedProfile>();
    p->h = Profile::OpenINIFile(fileName);
    return INIHandle(std::move(p));
}

std::string INIFromMailRoot(std::string_view DomainMailRoot) {
    return std::string(DomainMailRoot) + (TNIMode() ? "DOMAIN.TNI" : "DOMAIN.INI");
}

}  // namespace WINI
