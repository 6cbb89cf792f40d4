// In-memory profile: applications holding keys holding byte values, in stored order.
#include "ProfileData.h"

#include <algorithm>
#include <unordered_set>

#include "BinaryForm.h"

namespace ProfileData {

namespace {

// The result points into the vector, so adding or removing an application can leave it dangling;
// Put relies on it only until its own append.
Application* FindApp(Profile& p, std::string_view app) {
    for (auto& a : p.applications)
        if (a.name == app) return &a;
    return nullptr;
}

// Copies the name's bytes and closes them with one NUL. Names hold no NUL themselves once
// CheckName has passed them, so a reader can split the list at each one.
void AppendList(std::vector<std::uint8_t>& out, std::string_view name) {
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
}

}  // namespace

// Callers put their own context in front of the error text. An empty name must be refused because
// in the name lists it would look like the closing NUL.
bool CheckName(std::string_view name, std::string& error) {
    if (name.empty()) {
        error = "empty name";
        return false;
    }
    if (name.size() > kMaxNameLength) {
        error = "name longer than " + std::to_string(kMaxNameLength) + " bytes";
        return false;
    }
    if (name.find('\0') != std::string_view::npos) {
        error = "name holds a NUL byte";
        return false;
    }
    return true;
}

// Stops at the first fault and describes it in error. Put checks only its own arguments, so the
// limit on the total size is enforced here, and the text form calls this both after parsing and
// before writing.
bool Validate(const Profile& profile, std::string& error) {
    // The set holds views into the profile's own strings, which is enough because the profile is
    // const and outlives the call.
    std::unordered_set<std::string_view> apps;
    for (const auto& a : profile.applications) {
        if (!CheckName(a.name, error)) {
            error = "application name: " + error;
            return false;
        }
        if (!apps.insert(a.name).second) {
            error = "application \"" + a.name + "\" appears twice";
            return false;
        }
        // A fresh set for each application: the same key name may occur in two applications, but
        // not twice in one.
        std::unordered_set<std::string_view> keys;
        for (const auto& k : a.keys) {
            if (!CheckName(k.name, error)) {
                error = "key name in \"" + a.name + "\": " + error;
                return false;
            }
            if (!keys.insert(k.name).second) {
                error = "key \"" + k.name + "\" appears twice in \"" + a.name + "\"";
                return false;
            }
            if (k.value.size() > kMaxValueLength) {
                error = "value of \"" + a.name + "\"/\"" + k.name + "\" is longer than 65535 bytes";
                return false;
            }
        }
    }
    // The sum is 64-bit, so it can pass the limit without wrapping. A size of exactly 0xFFFFFFFF
    // is still accepted.
    if (BinarySize(profile) > 0xFFFFFFFFu) {
        error = "profile too large for 32-bit offsets";
        return false;
    }
    return true;
}

const Application* FindApplication(const Profile& profile, std::string_view app) {
    for (const auto& a : profile.applications)
        if (a.name == app) return &a;
    return nullptr;
}

// Null means that the application or the key is absent; a key stored with no bytes gives a pointer
// to an empty vector instead. The pointer refers to the profile's own storage.
const std::vector<std::uint8_t>* FindValue(const Profile& profile, std::string_view app,
                                           std::string_view key) {
    const Application* a = FindApplication(profile, app);
    if (!a) return nullptr;
    for (const auto& k : a->keys)
        if (k.name == key) return &k.value;
    return nullptr;
}

// All checks come before the first change, so a refusal cannot leave behind a new application
// without keys.
bool Put(Profile& profile, std::string_view app, std::string_view key,
         std::span<const std::uint8_t> value, bool& changed, std::string& error) {
    changed = false;
    if (!CheckName(app, error)) {
        error = "application name: " + error;
        return false;
    }
    if (!CheckName(key, error)) {
        error = "key name: " + error;
        return false;
    }
    if (value.size() > kMaxValueLength) {
        error = "value of " + std::to_string(value.size()) +
                " bytes refused: the limit is 65535 bytes";
        return false;
    }
    Application* a = FindApp(profile, app);
    if (!a) {
        profile.applications.push_back(Application{std::string(app), {}});
        // Taken after the append, since growing the vector may move every application.
        a = &profile.applications.back();
    }
    for (auto& k : a->keys) {
        if (k.name == key) {
            // An equal value returns with changed still false, which lets Store::Update skip
            // writing the file. Both ranges are given with their ends, so values of different
            // length compare as different.
            if (std::equal(k.value.begin(), k.value.end(), value.begin(), value.end())) return true;
            k.value.assign(value.begin(), value.end());
            changed = true;
            return true;
        }
    }
    a->keys.push_back(Key{std::string(key), {value.begin(), value.end()}});
    changed = true;
    return true;
}

bool DeleteApplication(Profile& profile, std::string_view app) {
    auto& v = profile.applications;
    auto it = std::find_if(v.begin(), v.end(), [&](const Application& a) { return a.name == app; });
    if (it == v.end()) return false;
    v.erase(it);
    return true;
}

bool DeleteKey(Profile& profile, std::string_view app, std::string_view key) {
    auto& v = profile.applications;
    auto ait = std::find_if(v.begin(), v.end(), [&](const Application& a) { return a.name == app; });
    if (ait == v.end()) return false;
    auto& keys = ait->keys;
    auto kit = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.name == key; });
    if (kit == keys.end()) return false;
    keys.erase(kit);
    // Only a successful key removal gets this far, so an application that already had no keys is
    // left in place when the key isn't found.
    if (keys.empty()) v.erase(ait);
    return true;
}

// For applications "a" and "bc" the bytes are a, NUL, b, c, NUL, NUL.
std::vector<std::uint8_t> ApplicationNameList(const Profile& profile) {
    std::vector<std::uint8_t> out;
    for (const auto& a : profile.applications) AppendList(out, a.name);
    out.push_back(0);
    return out;
}

std::vector<std::uint8_t> KeyNameList(const Application& app) {
    std::vector<std::uint8_t> out;
    for (const auto& k : app.keys) AppendList(out, k.name);
    out.push_back(0);
    return out;
}

// Must agree with the record sizes and layout in BinaryForm. One application "ab" with key "k" and
// a 3-byte value gives 20 + (20 + 2 + 1) + (24 + 1 + 1 + 3) = 72; the added ones are the NULs of
// the names, and values get none.
std::uint64_t BinarySize(const Profile& profile) {
    std::uint64_t size = BinaryForm::kHeaderSize;
    for (const auto& a : profile.applications) {
        size += BinaryForm::kAppRecordSize + a.name.size() + 1;
        for (const auto& k : a.keys)
            size += BinaryForm::kKeyRecordSize + k.name.size() + 1 + k.value.size();
    }
    return size;
}

}  // namespace ProfileData
