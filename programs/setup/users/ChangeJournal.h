// The record of a change that takes several steps (the mode switch, renames,
// deletions, the password conversion, the mail-root move): written before
// the first step, updated as the change goes, removed when it is done. A
// Setup that finds it at start finishes or undoes the change before anything
// else touches the profile. The record lives in the master profile's $SYS,
// so it is written atomically, locally and through the remote server alike.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "RProfstore.h"

namespace ChangeJournal {

inline constexpr std::string_view App = RProfstore::ServerApp;
inline constexpr std::string_view Key = "ChangeJournal";

enum class Kind : std::uint8_t {
    ToMultiDomain = 1,   // a: the original domain
    ToSingleDomain,      // a: the original domain
    Passwords,           // flag: encrypt; a: "1" when the master profile is included
    RenameDomain,        // a: old, b: new
    DeleteDomain,        // a: the domain, b: where its directory is set aside
    RenameUser,          // domain, a: old, b: new
    DeleteUser,          // domain, a: the user, b: where the mail is set aside
    MailRoot,            // a: old root, b: new root
};

// Forward: finish the change. Back: undo it (a step failed while it ran).
enum class Direction : std::uint8_t { Forward = 1, Back };

struct Record {
    Kind kind = Kind::ToMultiDomain;
    Direction direction = Direction::Forward;
    bool flag = false;
    std::string mailRoot;  // the mail root the change works under
    std::string domain;    // the profile a user change works in (empty: master)
    std::string a, b;
    std::vector<std::string> names;  // users (or domains) the change is about
    bool operator==(const Record&) const = default;
};

// NUL-separated fields; the parser checks every length and refuses
// anything else (a damaged record is never guessed at).
std::vector<std::uint8_t> Encode(const Record& r);
std::optional<Record> Decode(std::span<const std::uint8_t> bytes);

// A short human name of the change, for messages.
std::string Describe(const Record& r);

// Each call in its own bracket of the master profile. Write: true when the
// record is on disk (the profile store writes atomically).
bool Write(const Record& r);
bool Clear();
enum class State { None, Pending, Damaged, Unreadable };
State Read(Record& out);
// A change is recorded (or the record cannot be read): new multi-step
// changes are refused until it is settled.
bool Pending();
// Users (or domains) an unfinished change is moving; empty when none.
std::vector<std::string> NamesInMotion();

// --- The replay. A change is a converge function: run in the record's
// direction it brings every step to where that direction wants it, taking
// up whatever an interruption left (each step is idempotent).
struct Progress {
    bool ok = true;
    bool undoable = true;  // false once a step that cannot be turned back has run
    std::string why;
    std::vector<std::string> stuck;  // not yet where the direction wants them
    std::vector<std::string> done;
};
using Converge = std::function<Progress(const Record&)>;

struct Outcome {
    bool ok = false;
    std::string message;
    std::vector<std::string> names;
};

// Refused (nothing changed) while another change is recorded, or when the
// record cannot be written; empty when the record is written.
std::optional<Outcome> Begin(const Record& rec);
// Runs the change until it is settled and removes the record; a forward
// run that fails is turned back. `resumed`: taken up at start, so the
// message says it was finished or undone. Every failure message says what
// stays where and what the next start will do.
Outcome Drive(Record rec, const Converge& converge, bool resumed);

std::string Joined(const std::vector<std::string>& names);

}  // namespace ChangeJournal
