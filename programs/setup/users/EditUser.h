// The user editor's logic: one user's record loaded, checked as a whole and
// written once. A rename moves every key of the record and the user's mail
// directory under a record of the change (ChangeJournal), so that an
// interrupted rename is finished at the next start.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace EditUser {

// Control identifiers of dialogue 800.
namespace ID {
inline constexpr int Inactive = 818, AllowIMAP = 819, AllowSMTPAuth = 820, LogPOP = 822;
inline constexpr int Name = 802, Password = 803, RealName = 808, Comments = 810;
inline constexpr int Forward = 815, CopyTo = 816, KeepCopy = 817, Override = 812, UserFilter = 813;
inline constexpr int ForceFilter = 821, OK = 805, Cancel = 806;
}  // namespace ID

inline constexpr std::size_t PasswordField = 64, RealNameField = 256, CopyToField = 512,
                             FilterField = 512, NameField = 256;

struct Record {
    std::string name;
    std::string password;
    std::string realName, copyTo, comments, userFilter;
    bool inactive = false, forward = false, keepCopy = false, forceFilter = false;
    bool useIMAP = true, smtpAuth = true, logPOP = false, overrideFilter = false;
};

// Active from the four boxes: 0 inactive, 1 local, 2 forward, 3 forward
// and keep a copy, 4 forward with the filter forced.
std::uint8_t ComputeActive(const Record& r);
// The boxes that stand for a stored Active value.
void SetActive(Record& r, std::uint8_t active);
// The name as stored: cut at the first "@", leading blanks and "$" removed,
// trailing blanks removed, lower case.
std::string NormaliseName(std::string_view typed);

struct Options {
    bool showIMAP = true;
    bool imapDefault = true;       // UseIMAP of a new user
    bool suppressAUTH = false;     // all users may use SMTP AUTH: the box is on and not stored
    std::string domain;            // the profile's domain (empty: the master profile)
};

class Editor {
public:
    // oldName: the list entry ("*" for an inactive user is removed); empty
    // for a new user. userDirectory: where the profile's mail directories
    // are, with its trailing separator. The profile is the one KVSINI names.
    Editor(std::string_view oldName, std::string userDirectory, Options options);

    // Reads the record (renaming the obsolete keys of an existing user).
    bool Load();
    const Record& Loaded() const { return loaded_; }
    const std::string& OldName() const { return oldName_; }
    const Options& Settings() const { return options_; }

    // Everything that would refuse the record, in the order the user should
    // hear it; empty when it may be written.
    std::string Check(const Record& typed) const;

    enum class Outcome { Written, Unchanged, Refused, Failed };
    // OK: checks, then writes once (all or nothing). Unchanged for an empty
    // name. The message says why on Refused and Failed.
    Outcome Commit(const Record& typed);
    const std::string& Message() const { return message_; }
    // The name after a Written commit.
    const std::string& NewName() const { return newName_; }

private:
    bool WriteRecord(const std::string& app, const Record& r);
    bool Rename(const std::string& newName, const Record& r);

    std::string oldName_;
    std::string userDirectory_;
    Options options_;
    Record loaded_;
    bool exists_ = false;
    std::string message_, newName_;
};

}  // namespace EditUser
