// Domain storage: the domain list in the master profile, creating, renaming
// and deleting domains with their directories and profiles, moving users
// between the single-domain profile and a domain, the original domain name,
// the mode switch in both directions and the conversion of stored passwords.
// Nothing here loses or merges a user: every write is checked before the
// source is deleted, and a step that fails is undone and reported.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ChangeJournal {
struct Record;
}
namespace PassEncrypt {
class State;
}

namespace SUDomains {

inline constexpr std::string_view Placeholder = "Please rename this to your real domain name";
// Under the directory that held them, deleted users' and domains' mail is
// kept in this folder as "<name>-YYYYMMDD-HHMMSS"; no user or domain can
// have this name.
inline constexpr std::string_view DeletedFolder = "$deleted";

void SetMasterININame(std::string_view base, bool tni);
bool TNIMode();
// The mail root with its trailing separator; also given to KVSINI.
void SetMailRoot(std::string_view dir);
std::string MailRoot();

// The caller has the master profile open.
void LoadOriginalDomainName();
bool StoreOriginalDomainName();
std::string GetOriginalDomainName();  // the placeholder when none is known
void SetOriginalDomainName(std::string_view name);
bool OriginalNotRenamed(std::string& name);
// Original := the first listed domain, returned; empty (and the original
// unchanged) when there is none.
std::string ResetOriginal();

// --- The domain list ($SYS/Domains of the master profile), each call in
// its own bracket.
std::vector<std::string> ListDomains();
bool StoreDomainList(const std::vector<std::string>& names);
bool NoDomainsDefined();
bool DomainExists(std::string_view name);

// Every outcome of the operations below that the user must hear of is in
// RProfstore's failure list as well as in `message`.
struct Result {
    bool ok = false;
    std::string message;
    std::vector<std::string> names;  // users or domains the message is about
};

// What refuses a domain name (empty when it is fine).
std::string DomainNameProblem(std::string_view name);

// Directory, empty profile (when missing) and list entry.
Result CreateDomain(std::string_view name);
// The directory moves first; the entry is renamed only when it has moved.
Result RenameDomain(std::string_view oldName, std::string_view newName);
// Sets the domain's directory aside under the mail root's "$deleted"
// folder, then removes the list entry; what is no mail (profiles, empty
// directories) is removed from the set-aside folder. When mail remains the
// message says where, and `names` lists the users whose mail it is.
Result DeleteDomain(std::string_view name);
// Users of a domain's profile (applications not starting with "$");
// 0 when the profile cannot be opened.
std::uint32_t UserCount(std::string_view name);

// Moves every application (users with their mail directory, "$ALIAS" key by
// key), the local host names and IMAPForNewUsers from one profile to
// another (empty name: the master profile). A user whose name exists on
// both sides is not moved and nothing of either is changed; `names` lists
// such users and those whose move failed (each undone).
Result MoveAllUsers(std::string_view from, std::string_view to);
// One user with every key and the mail directory, checked and undone on
// failure.
Result MoveOneUser(std::string_view user, std::string_view from, std::string_view to);

// One user's record and mail directory brought to (toDomain, toName):
// written whole there, the directory moved, the source record deleted last.
// Repeating it after an interruption finishes it; a user already settled
// is left alone.
Result SettleUser(std::string_view fromDomain, std::string_view fromName, std::string_view toDomain,
                  std::string_view toName);
// A rename within one profile, recorded before anything changes;
// firstStep (the editor's own write of the old record) runs under the
// record.
Result RenameUser(std::string_view domain, std::string_view oldName, std::string_view newName,
                  const std::function<bool()>& firstStep);
// The record goes; mail in the user's directory is set aside in "$deleted"
// (the message says where), an empty directory is removed.
Result DeleteUser(std::string_view domain, std::string_view user);

// Takes up a change an interrupted Setup recorded (all kinds but the mail
// root's, which is the basic page's) and finishes or undoes it.
Result Resume(const ChangeJournal::Record& rec);

// --- Mode switch, as the basic page's box and the domain page's revert box
// ask for it (the mail root is the basic page's current one).
// To multi-domain: the original domain is made when no domain exists, its
// directory is created and the single-domain users move into it.
Result SwitchToMultiDomain(std::string_view mailroot);
// Back to single-domain: refused (with the domains named) while a domain
// other than the original one has users; otherwise the original domain's
// users move back and the then empty domain is removed.
// Both are recorded before the first step (ChangeJournal) and write
// MultiDomainEnabled themselves as their last step; a failed step turns the
// switch back, and the message says where users stay when that fails too.
Result SwitchToSingleDomain(std::string_view mailroot);
// The domains other than the original one that have users: while there are
// any, the switch back to single-domain mode is refused.
std::vector<std::string> DomainsKeepingMultiDomain();

// --- Stored passwords.
bool PasswordsEncrypted();
void SetPasswordsEncrypted(bool on);
// Where the installation key comes from. The default reads (or makes) the
// key file beside the local server profile; remote, the key lies on the
// server's machine and no key is available.
using KeySource = std::function<bool(PassEncrypt::State&, std::string& why)>;
void SetKeySource(KeySource source);
// The stored form of a typed password: unchanged when encryption is off,
// else the encrypted form. Nothing, with `why`, when it cannot be stored
// (longer than the stored form holds, no key).
std::optional<std::string> StoredPassword(std::string_view typed, std::string& why);
inline constexpr std::size_t PlainCapacity = 64, EncryptedCapacity = 32;

// Converts every password of every listed domain (and, with `master`, of
// the master profile); PassEncr flips only when all were converted. A
// domain that fails is named and every domain already converted is turned
// back, so the flag always tells the truth.
Result ConvertPasswords(bool encrypt, bool master = false);
Result EncryptPasswords(std::string_view domain);
Result DecryptPasswords(std::string_view domain);

// Tests and program end.
void Reset();

}  // namespace SUDomains
