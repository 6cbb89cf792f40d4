// The binary INI form: header, application and key records, little-endian offsets.
#include "BinaryForm.h"

#include <iterator>
#include <map>
#include <unordered_set>

namespace BinaryForm {

namespace {

using ProfileData::Profile;

// Converts between the bytes of a binary profile and the in-memory profile. Reading checks the
// header, then follows a chain of application records, each heading its own chain of key records;
// links are offsets from the start of the file and 0 ends a chain. The parser notes the spans
// already used, so loops, shared data and ranges outside the file are refused, and the result is
// handed over only after the whole walk succeeds. Writing validates first, then lays records,
// names and values out without gaps, working out the offsets ahead of the bytes. The small readers
// test no bounds; their callers must.
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The shift is done in int, where two bytes reach at most 65535, so the cast loses nothing.
std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Lowest byte first; the cast keeps only the low eight bits of the shifted value. 300 becomes 2C
// 01 00 00.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The loop tests at its end so that 0 gives "0x0" rather than a bare prefix. 300 yields C, 2, 1,
// each put in front: "0x12C".
std::string Hex(std::uint64_t v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    do {
        s.insert(s.begin(), digits[v & 15]);
        v >>= 4;
    } while (v);
    return "0x" + s;
}

// Good for one Run, because used_ keeps its spans. It borrows the bytes, which must stay alive
// until Run returns.
class Parser {
public:
    explicit Parser(std::span<const std::uint8_t> b) : b_(b) {}

    bool Run(Profile& out, std::string& error) {
        // Must come first: the header reads that follow rely on these bytes being there.
        if (b_.size() < kHeaderSize) return Fail(error, "shorter than the 20-byte header");
        if (Le32(b_, 0) != kSignature) return Fail(error, "wrong signature");
        // An exact match is required, so a file cut short and one with bytes appended are both
        // refused.
        if (Le32(b_, 8) != b_.size())
            return Fail(error, "size field says " + std::to_string(Le32(b_, 8)) + " bytes, file has " +
                                   std::to_string(b_.size()));
        // Claiming the header keeps non-empty names and values from pointing into it.
        used_.emplace(0, kHeaderSize);

        Profile p;
        std::unordered_set<std::uint32_t> seenApps;
        std::unordered_set<std::uint32_t> seenKeys;
        // These views point into the input bytes, not into the strings of p, which may move as its
        // vectors grow.
        std::unordered_set<std::string_view> appNames;
        for (std::uint32_t at = Le32(b_, 4); at != 0;) {
            // Tested before Record, which would otherwise report the repeated record as an
            // overlap. It also guarantees that the walk ends.
            if (!seenApps.insert(at).second) return Fail(error, "loop in the application chain at " + Hex(at));
            if (!Record(at, kAppRecordSize, "application record", error)) return false;
            std::string_view name;
            if (!Name(at + 12, "application name", name, error)) return false;
            if (!appNames.insert(name).second)
                return Fail(error, "application \"" + std::string(name) + "\" appears twice");
            ProfileData::Application app{std::string(name), {}};
            std::unordered_set<std::string_view> keyNames;
            for (std::uint32_t k = Le32(b_, at + 4); k != 0;) {
                // seenKeys spans the whole file, so a key record reached from two applications is
                // refused here as well.
                if (!seenKeys.insert(k).second) return Fail(error, "loop in a key chain at " + Hex(k));
                if (!Record(k, kKeyRecordSize, "key record", error)) return false;
                std::string_view kname;
                if (!Name(k + 8, "key name", kname, error)) return false;
                if (!keyNames.insert(kname).second)
                    return Fail(error, "key \"" + std::string(kname) + "\" appears twice in \"" +
                                           app.name + "\"");
                std::uint16_t len = Le16(b_, k + 16);
                if (Le16(b_, k + 18) != len)
                    return Fail(error, "the two value lengths of the key record at " + Hex(k) + " differ");
                std::uint32_t off = Le32(b_, k + 20);
                // Added in 64 bits: offset FFFFFFF0 with length 32 would wrap round to 16 in 32
                // bits and pass.
                if (std::uint64_t(off) + len > b_.size())
                    return Fail(error, "value at " + Hex(off) + " runs past the end of the file");
                if (!Claim(off, std::uint64_t(off) + len, "value", error)) return false;
                app.keys.push_back({std::string(kname), {b_.begin() + off, b_.begin() + off + len}});
                k = Le32(b_, k);
            }
            p.applications.push_back(std::move(app));
            at = Le32(b_, at);
        }
        // Until here out is untouched, so a failed parse leaves the caller's profile as it was.
        out = std::move(p);
        return true;
    }

private:
    // Returns false so that a check can report and leave in one statement.
    static bool Fail(std::string& error, std::string text) {
        error = "damaged binary profile: " + std::move(text);
        return false;
    }

    // Once this succeeds, the fixed offsets inside the record may be read without further bounds
    // checks.
    bool Record(std::uint32_t at, std::size_t size, const char* what, std::string& error) {
        if (at < kHeaderSize || std::uint64_t(at) + size > b_.size())
            return Fail(error, std::string(what) + " at " + Hex(at) + " lies outside the file");
        return Claim(at, std::uint64_t(at) + size, what, error);
    }

    // field: offset of "length, length, name offset" inside a record.
    bool Name(std::size_t field, const char* what, std::string_view& name, std::string& error) {
        // The length counts the NUL. For "$SYS" it is 5: the byte at off + 4 must be 0 and the
        // name is the four before it. The range check has to precede that read, and the check for
        // an inner NUL keeps the name the same for readers that stop at the first one.
        std::uint16_t len = Le16(b_, field);
        if (Le16(b_, field + 2) != len)
            return Fail(error, std::string("the two lengths of an ") + what + " differ");
        std::uint32_t off = Le32(b_, field + 4);
        if (len < 2) return Fail(error, std::string(what) + " is empty or lacks its NUL");
        if (std::uint64_t(off) + len > b_.size())
            return Fail(error, std::string(what) + " at " + Hex(off) + " runs past the end of the file");
        if (b_[off + len - 1] != 0) return Fail(error, std::string(what) + " at " + Hex(off) + " lacks its NUL");
        name = std::string_view(reinterpret_cast<const char*>(b_.data()) + off, len - 1u);
        if (name.find('\0') != std::string_view::npos)
            return Fail(error, std::string(what) + " at " + Hex(off) + " is shorter than its length");
        return Claim(off, std::uint64_t(off) + len, what, error);
    }

    // Every byte of the file belongs to at most one record, name or value:
    // no writer shares them, and allowing it would let a small file expand
    // into huge amounts of copied data. Checked as each span is found.
    bool Claim(std::uint64_t begin, std::uint64_t end, const char* what, std::string& error) {
        // An empty value occupies nothing, so its offset may equal that of other data.
        if (begin == end) return true;
        // Stored spans never overlap, so only the neighbours on either side can collide with a new
        // one. With 20 to 40 in use, a span from 30 is refused because 40 > 30; one starting at 40
        // only touches it and is accepted.
        auto next = used_.lower_bound(begin);
        if (next != used_.end() && next->first < end)
            return Fail(error, std::string(what) + " at " + Hex(begin) + " overlaps data at " + Hex(next->first));
        if (next != used_.begin()) {
            auto prev = std::prev(next);
            if (prev->second > begin)
                return Fail(error, std::string(what) + " at " + Hex(begin) + " overlaps data at " + Hex(prev->first));
        }
        used_.emplace(begin, end);
        return true;
    }

    std::span<const std::uint8_t> b_;
    std::map<std::uint64_t, std::uint64_t> used_;  // begin -> end
};

}  // namespace

bool Parse(std::span<const std::uint8_t> bytes, ProfileData::Profile& out, std::string& error) {
    return Parser(bytes).Run(out, error);
}

bool Serialize(const ProfileData::Profile& profile, std::vector<std::uint8_t>& out,
               std::string& error) {
    // The narrowing casts below do no range tests of their own, so a profile that fails here must
    // not reach them.
    if (!ProfileData::Validate(profile, error)) return false;
    // Goes into the header before the body exists; it must equal the final length of b, or Parse
    // will refuse the file.
    const std::uint64_t total = ProfileData::BinarySize(profile);
    std::vector<std::uint8_t> b;
    b.reserve(total);
    Put32(b, kSignature);
    Put32(b, profile.applications.empty() ? 0 : static_cast<std::uint32_t>(kHeaderSize));
    Put32(b, static_cast<std::uint32_t>(total));
    Put32(b, 0);
    Put32(b, 0);
    for (std::size_t ai = 0; ai < profile.applications.size(); ++ai) {
        const auto& app = profile.applications[ai];
        // Output has no gaps, so the current length is the offset of the record about to be
        // written.
        const std::uint32_t at = static_cast<std::uint32_t>(b.size());
        const std::uint32_t nameAt = at + kAppRecordSize;
        const std::uint32_t firstKey = app.keys.empty() ? 0 : nameAt + static_cast<std::uint32_t>(app.name.size() + 1);
        // Finds where this application's data stops, because the link to the next record is
        // written first. For "$SYS" at 20 with key "k" and value "v": name at 40, keys from 45,
        // then 24 + 2 + 1 bytes, so the end is 72.
        std::uint64_t end = std::uint64_t(nameAt) + app.name.size() + 1;
        for (const auto& k : app.keys) end += kKeyRecordSize + k.name.size() + 1 + k.value.size();
        const std::uint32_t next = ai + 1 < profile.applications.size() ? static_cast<std::uint32_t>(end) : 0;
        const auto nameLen = static_cast<std::uint16_t>(app.name.size() + 1);
        Put32(b, next);
        Put32(b, firstKey);
        // A filler word that Run does not read; it must stay, as the name fields are expected at
        // offset 12.
        Put32(b, 0);
        Put16(b, nameLen);
        Put16(b, nameLen);
        Put32(b, nameAt);
        b.insert(b.end(), app.name.begin(), app.name.end());
        b.push_back(0);
        for (std::size_t ki = 0; ki < app.keys.size(); ++ki) {
            const auto& k = app.keys[ki];
            const std::uint32_t kat = static_cast<std::uint32_t>(b.size());
            const std::uint32_t knameAt = kat + kKeyRecordSize;
            const std::uint32_t valueAt = knameAt + static_cast<std::uint32_t>(k.name.size() + 1);
            // The next key record starts right behind this value. In the example above the key
            // record is at 45, its name at 69 and its value at 71.
            const std::uint32_t knext =
                ki + 1 < app.keys.size() ? valueAt + static_cast<std::uint32_t>(k.value.size()) : 0;
            const auto klen = static_cast<std::uint16_t>(k.name.size() + 1);
            const auto vlen = static_cast<std::uint16_t>(k.value.size());
            Put32(b, knext);
            Put32(b, 0);
            Put16(b, klen);
            Put16(b, klen);
            Put32(b, knameAt);
            Put16(b, vlen);
            Put16(b, vlen);
            Put32(b, valueAt);
            b.insert(b.end(), k.name.begin(), k.name.end());
            b.push_back(0);
            b.insert(b.end(), k.value.begin(), k.value.end());
        }
    }
    // The caller's buffer is replaced only now, so a refused profile leaves it unchanged.
    out = std::move(b);
    return true;
}

}  // namespace BinaryForm
