// Temporary directories and byte files for the profile-store tests.
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ProfileData.h"
#include "Profstore.h"
#include "TempFolder.h"

namespace proftest {

// Gives the tests scratch directories, raw file access and ready-made profiles. A test makes a
// TempDir, takes paths from File, plants content with the write helpers, then compares ReadBytes
// and List with what it expects. WriteProfile serializes in the form that the path selects and
// hands the bytes to WriteBytes, so set-up does not go through a Store. RandomProfile touches no
// disk and draws everything from one seeded generator.
class TempDir : public kelvortest::TempFolder {
public:
    TempDir() : TempFolder("kelvor-prof") {}

    const std::string& Path() const { return path(); }
    std::string File(const std::string& name) const { return *this / name; }

    // Sorted because readdir promises no order, so tests can compare with a literal list. Names
    // with a leading dot are kept, which makes leftover temporaries visible. A directory that
    // cannot be opened gives an empty list.
    std::vector<std::string> List() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(path().c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A missing file and an empty one both give an empty vector.
inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Truncates and rewrites the file in place, unlike the store's replacement.
inline void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Writes a profile file directly (no locking, no fsync): quick set-up for tests.
inline void WriteProfile(const std::string& path, const ProfileData::Profile& p) {
    std::vector<std::uint8_t> bytes;
    std::string err;
    if (Profstore::Serialize(Profstore::FormOf(path), p, bytes, err)) WriteBytes(path, bytes);
}

// A server profile with a name and, when given, the 1-byte $SYS/UseTNI flag.
inline void WriteServerProfile(const std::string& path, std::optional<std::uint8_t> flag) {
    ProfileData::Profile p;
    bool changed;
    std::string err;
    ProfileData::Put(p, "$SYS", "ServerName", Bytes("mail.example.com"), changed, err);
    // Without a flag the key is absent, which differs from a stored 0.
    if (flag) ProfileData::Put(p, "$SYS", "UseTNI", std::vector<std::uint8_t>{*flag}, changed, err);
    WriteProfile(path, p);
}

// A profile with varied names and values, reproducible from its seed.
inline ProfileData::Profile RandomProfile(std::uint32_t seed, int maxApps = 12, int maxKeys = 12) {
    std::mt19937 rng(seed);
    // Yields 0 to n-1, so n must be at least 1.
    auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Names that strain the text form: blanks at the ends, its own delimiters and escapes, line
    // breaks and broken UTF-8. None is empty or holds a NUL, since Put refuses both.
    static const std::vector<std::string> odd = {
        "plain", "with space", " lead", "trail ", "a=b", "[bracket", "end]", ";semi", "#hash",
        "back\\slash", "\\x41", "\\0", "tab\there", "line\nbreak", "Gr\xC3\xBC\xC3\x9F" "e",
        "\xE6\x97\xA5\xE6\x9C\xAC", "bad\xFFutf8", "\xC3", "cr\r", "$SYS", "=", "\\", "x\\", "\xC2\x85"};
    auto name = [&]() {
        if (below(3) == 0) return odd[static_cast<std::size_t>(below(static_cast<int>(odd.size())))];
        std::string s;
        int n = 1 + below(12);
        // The range is 1 to 255, so a NUL cannot occur.
        for (int i = 0; i < n; ++i) s += static_cast<char>(1 + below(255));
        return s;
    };
    auto value = [&]() {
        std::vector<std::uint8_t> v;
        switch (below(7)) {
            case 0: break;  // empty
            case 1: v = Bytes("C:\\Servers\\Kelvor\\"); break;
            // The explicit length 6 keeps the two trailing NULs.
            case 2: v = Bytes(std::string("a\0bb\0\0", 6)); break;
            case 3: {
                std::uint32_t x = rng();
                // Low byte first, so 0x01020304 is stored as 04 03 02 01.
                for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
                break;
            }
            case 4: v.push_back(static_cast<std::uint8_t>(below(2))); break;
            case 5: v = Bytes(odd[static_cast<std::size_t>(below(static_cast<int>(odd.size())))]); break;
            default: {
                // One in three of these is drawn from 0 to 2999 bytes, the rest from 0 to 39.
                int n = below(3) == 0 ? below(3000) : below(40);
                for (int i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(rng()));
            }
        }
        return v;
    };
    ProfileData::Profile p;
    // Zero is possible, so empty profiles are covered too.
    int apps = below(maxApps + 1);
    for (int a = 0; a < apps; ++a) {
        std::string an = name();
        if (ProfileData::FindApplication(p, an)) continue;
        int keys = 1 + below(maxKeys);
        for (int k = 0; k < keys; ++k) {
            bool changed;
            std::string err;
            ProfileData::Put(p, an, name(), value(), changed, err);
        }
    }
    return p;
}

}  // namespace proftest
