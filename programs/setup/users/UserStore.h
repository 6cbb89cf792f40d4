// Checked profile work shared by the user, alias and domain modules: whole
// applications read and written key by key with every step tested, names
// that may become directories, and the profile a domain's users live in.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace UserStore {

using Bytes = std::vector<std::uint8_t>;
using Keys = std::vector<std::pair<std::string, Bytes>>;

inline constexpr std::size_t NameCapacity = 255;

// Message for a user or domain name that cannot become a directory name
// (or is too long); empty when the name is fine.
std::string NameProblem(std::string_view name);

// A user application: not empty, not starting with "$".
bool IsUserName(std::string_view app);

// All application names of the open profile, or of one application's keys.
std::vector<std::string> AppNames();
std::vector<std::string> KeyNames(std::string_view app);

// Every key of the application with its exact bytes; nothing when one of
// them could not be read (the reason is in RProfstore's failure list).
std::optional<Keys> ReadApp(std::string_view app);

// Writes the keys one by one; at the first refused write, the keys already
// written are put back as `before` had them (or deleted when absent there).
bool WriteKeys(std::string_view app, const Keys& keys, const std::optional<Keys>& before);

std::optional<std::string> GetString(std::string_view app, std::string_view key,
                                     std::size_t capacity = 2048);
Bytes FromString(std::string_view s);
std::string Trim(std::string_view s);
std::string Lower(std::string_view s);

// The directory that holds a profile's user directories, with its trailing
// separator: the mail root, or the domain's directory under it.
std::string UserDirectory(std::string_view mailroot, std::string_view domain);
std::string DomainDirectory(std::string_view mailroot, std::string_view domain);
// The profile file of a domain (empty: the master profile).
std::string ProfileName(std::string_view mailroot, std::string_view domain, bool tni);

// Opens the profile of a domain (empty: the master) as the only open one.
// The bracket closes when the object goes; KVSINI then points at the
// profile it named before (a domain editor's pages keep their domain).
class Open {
public:
    explicit Open(std::string_view domain);
    ~Open();
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    bool opened_ = false;
    std::string previous_;
};

}  // namespace UserStore
