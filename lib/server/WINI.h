// Which server profile is used (Kelvor.INI or Kelvor.TNI), one shared,
// counted handle of it, and the name of a domain's own profile.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Profile.h"

namespace WINI {

// An open profile shared by several users. Profile handles serve one thread
// at a time, so every use goes through the lock (recursive, so that a thread
// holding it may call operations that take it again).
struct SharedProfile {
    std::recursive_mutex m;
    Profile::Handle h;
};

// A counted use of an open profile. Copies count as further uses; the file
// is closed when the last use ends (CloseINI or destruction). A handle stays
// usable after SetTNIMode: it keeps the file it was opened on.
class INIHandle {
public:
    INIHandle() = default;
    explicit INIHandle(std::shared_ptr<SharedProfile> p) : p_(std::move(p)) {}

    bool Valid() const { return p_ && Profile::INIValid(p_->h); }
    explicit operator bool() const { return Valid(); }

    // The profile, locked for the calling thread while the guard lives.
    class Guard {
    public:
        explicit Guard(SharedProfile& p) : lk_(p.m), h_(p.h) {}
        Profile::Handle& operator*() const { return h_; }
        Profile::Handle* operator->() const { return &h_; }
        Profile::Handle& get() const { return h_; }

    private:
        std::unique_lock<std::recursive_mutex> lk_;
        Profile::Handle& h_;
    };
    // Must only be called on a handle that is not null (Valid() or not).
    Guard Use() const { return Guard(*p_); }
    bool IsNull() const { return !p_; }
    void Reset() { p_.reset(); }
    const SharedProfile* Identity() const { return p_.get(); }

private:
    std::shared_ptr<SharedProfile> p_;
};

inline bool INIValid(const INIHandle& h) { return h.Valid(); }

// Module start/finish: "Kelvor.INI" in the current directory, INI mode.
void Start();
void Finish();

// The directory that holds the server profile (and the installation key);
// empty = the current directory.
void SetServerDirectory(std::string_view dir);
std::string ServerDirectory();

// INIFilename := "Kelvor.TNI" or "Kelvor.INI". Whoever keeps TLS certificate
// settings reads the new name through INIFilename().
void SetTNIMode(bool useTNI);
bool TNIMode();
std::string INIFilename();  // with the server directory in front

// A use of the master profile; the handle may be invalid (test with INIValid).
INIHandle OpenINI();
// Ends one use and leaves h null; nothing for a null handle.
void CloseINI(INIHandle& h);

// An unshared use of any profile file (a domain's own profile).
INIHandle OpenProfileFile(std::string_view fileName);

// DomainMailRoot + "DOMAIN.TNI" or "DOMAIN.INI" by the mode.
std::string INIFromMailRoot(std::string_view DomainMailRoot);

}  // namespace WINI
