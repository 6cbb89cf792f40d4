// In-memory profile: applications holding keys holding byte values, in stored order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ProfileData {

// The binary form stores lengths as 16-bit values, names with their NUL.
inline constexpr std::size_t kMaxNameLength = 65534;
inline constexpr std::size_t kMaxValueLength = 65535;

struct Key {
    std::string name;
    std::vector<std::uint8_t> value;
    friend bool operator==(const Key&, const Key&) = default;
};

struct Application {
    std::string name;
    std::vector<Key> keys;  // stored order
    friend bool operator==(const Application&, const Application&) = default;
};

// Names are unique within their level and compared byte for byte. New
// applications and keys go to the end; replacing a value keeps its place.
struct Profile {
    std::vector<Application> applications;
    friend bool operator==(const Profile&, const Profile&) = default;
};

// A name is 1 to 65534 bytes, any byte but NUL (names from other systems
// may use any code page, so no encoding is imposed).
bool CheckName(std::string_view name, std::string& error);

// Names valid, lengths within the limits, no duplicates, and the binary form
// (32-bit offsets) able to hold it all.
bool Validate(const Profile& profile, std::string& error);

const Application* FindApplication(const Profile& profile, std::string_view app);
const std::vector<std::uint8_t>* FindValue(const Profile& profile, std::string_view app,
                                           std::string_view key);

// Stores value under app/key. Refuses bad names and values over 65535 bytes
// with nothing changed. `changed` tells whether the profile differs now.
bool Put(Profile& profile, std::string_view app, std::string_view key,
         std::span<const std::uint8_t> value, bool& changed, std::string& error);

// Both return whether something was removed. An application whose last key
// is deleted is removed as well.
bool DeleteApplication(Profile& profile, std::string_view app);
bool DeleteKey(Profile& profile, std::string_view app, std::string_view key);

// "name1\0name2\0...\0" closed by one more NUL; an empty list is a single NUL.
std::vector<std::uint8_t> ApplicationNameList(const Profile& profile);
std::vector<std::uint8_t> KeyNameList(const Application& app);

// Size of the binary form of profile (may exceed 32 bits, which that form refuses).
std::uint64_t BinarySize(const Profile& profile);

}  // namespace ProfileData
