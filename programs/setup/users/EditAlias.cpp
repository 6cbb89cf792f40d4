// The alias record and the alias editor's logic.
#include "EditAlias.h"

#include "KVSINI.h"
#include "RProfstore.h"
#include "Remote.h"
#include "UserStore.h"

namespace EditAlias {

namespace {
// Converts alias records between their stored bytes and Record, and edits them in the profile
// KVSINI has selected. Byte 0 is the public flag; a numbered record then has a 3 and the number,
// low byte first, and the addresses follow as NUL-ended strings. Editor loads a record, checks the
// typed addresses and writes the whole record back, while GetNumber and SetNumber deal with the
// number alone.
constexpr std::string_view ALIAS = "$ALIAS";

// Needs an open profile. No value means absent or unreadable; an item of length zero comes back as
// an empty vector.
std::optional<std::vector<std::uint8_t>> Read(std::string_view alias) {
    std::size_t n = 0;
    if (!RProfstore::ItemSize(ALIAS, alias, n)) return std::nullopt;
    std::vector<std::uint8_t> b(n);
    if (n > 0 && !RProfstore::INIFetchBinary(ALIAS, alias, b)) return std::nullopt;
    return b;
}

// In an old record byte 1 is already address text, so the 3 tells the two layouts apart.
bool Numbered(const std::vector<std::uint8_t>& b) { return b.size() >= 4 && b[1] == 3; }
}  // namespace

Record Decode(const std::vector<std::uint8_t>& b) {
    Record r;
    if (b.empty()) return r;
    r.isPublic = b[0] != 0;
    std::size_t pos = 1;
    if (Numbered(b)) {
        // Low byte first: 0x2C, 0x01 gives 300.
        r.number = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
        pos = 4;
    }
    while (pos < b.size()) {
        std::size_t end = pos;
        while (end < b.size() && b[end] != 0) ++end;
        // An empty string ends the list; bytes after it are ignored.
        if (end == pos) break;
        r.addresses.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(pos),
                                 b.begin() + static_cast<std::ptrdiff_t>(end));
        pos = end + 1;
    }
    return r;
}

std::vector<std::uint8_t> Encode(const Record& r) {
    std::vector<std::uint8_t> b{static_cast<std::uint8_t>(r.isPublic ? 1 : 0), 3,
                                static_cast<std::uint8_t>(r.number & 0xFF),
                                static_cast<std::uint8_t>(r.number >> 8)};
    // Without addresses the record is just the four header bytes, which Decode reads as an empty
    // list.
    if (r.addresses.empty()) return b;
    for (const auto& a : r.addresses) {
        b.insert(b.end(), a.begin(), a.end());
        b.push_back(0);
    }
    b.push_back(0);
    return b;
}

std::uint16_t GetNumber(std::string_view alias) {
    KVSINI::OpenINIFile();
    auto b = Read(alias);
    KVSINI::CloseINIFile();
    if (!b || !Numbered(*b)) return NoNumber;
    return static_cast<std::uint16_t>((*b)[2] | ((*b)[3] << 8));
}

bool SetNumber(std::uint16_t number, std::string_view alias) {
    bool ok = KVSINI::OpenINIFile();
    if (ok) {
        auto b = Read(alias);
        std::vector<std::uint8_t> rec;
        if (!b || b->empty()) {
            // A new record is public and has no addresses; the number is filled in below.
            rec = {1, 3, 0, 0};
        } else if (Numbered(*b)) {
            rec = *b;
        } else {
            rec = {(*b)[0], 3, 0, 0};
            // The addresses move three bytes on to make room for the header: 1, "x", 0, 0 becomes
            // 1, 3, low, high, "x", 0, 0.
            rec.insert(rec.end(), b->begin() + 1, b->end());
        }
        rec[2] = static_cast<std::uint8_t>(number & 0xFF);
        rec[3] = static_cast<std::uint8_t>(number >> 8);
        ok = RProfstore::INIPutBinary(ALIAS, alias, rec);
    }
    KVSINI::CloseINIFile();
    return ok;
}

Editor::Editor(std::string alias) : alias_(std::move(alias)) {}

void Editor::Load() {
    KVSINI::OpenINIFile();
    auto b = Read(alias_);
    KVSINI::CloseINIFile();
    loaded_ = b ? Decode(*b) : Record{};
}

std::string Editor::Check(const std::vector<std::string>& addresses) const {
    for (const auto& a : addresses)
        if (a.size() > AddressCapacity)
            return Remote::Text("Editalias.toolong", "An address may have at most 255 characters: ") +
                   a.substr(0, 40) + "...";
    return {};
}

bool Editor::Save(const std::vector<std::string>& addresses, bool isPrivate, std::string* why) {
    std::string problem = Check(addresses);
    if (!problem.empty()) {
        if (why) *why = problem;
        return false;
    }
    Record r;
    r.isPublic = !isPrivate;
    // The dialogue does not edit the number, so it is carried over from the loaded record.
    r.number = loaded_.number;
    for (const auto& a : addresses) {
        std::string l = UserStore::Lower(UserStore::Trim(a));
        if (!l.empty()) r.addresses.push_back(l);
    }
    bool ok = KVSINI::OpenINIFile() && RProfstore::INIPutBinary(ALIAS, alias_, Encode(r));
    KVSINI::CloseINIFile();
    // Only a successful write replaces the loaded record.
    if (ok) loaded_ = r;
    return ok;
}

}  // namespace EditAlias
