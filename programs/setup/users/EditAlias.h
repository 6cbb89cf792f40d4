// The alias editor's logic and the alias record: public flag, sequence
// number and expansion list, stored under the alias name in "$ALIAS".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace EditAlias {

namespace ID {
inline constexpr int List = 607, Private = 609, Add = 603, Revise = 604, Delete = 605, OK = 606,
                     Cancel = 608;
}  // namespace ID

inline constexpr std::uint16_t NoNumber = 65535;
inline constexpr std::size_t AddressCapacity = 255;

struct Record {
    bool isPublic = true;
    std::uint16_t number = NoNumber;  // NoNumber: an old record without one
    std::vector<std::string> addresses;
};

Record Decode(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> Encode(const Record& r);

// Inside or outside a profile bracket (it nests).
std::uint16_t GetNumber(std::string_view alias);
// Gives the record the number, upgrading an old record or making an empty
// one when absent.
bool SetNumber(std::uint16_t number, std::string_view alias);

class Editor {
public:
    explicit Editor(std::string alias);
    // Reads the record; a missing one is a new alias with no addresses.
    void Load();
    const Record& Loaded() const { return loaded_; }
    // Addresses as they would be stored (lower case); a message when one is
    // longer than an address may be (nothing is cut).
    std::string Check(const std::vector<std::string>& addresses) const;
    // OK: writes the record with the number it had. Cancel writes nothing,
    // so it needs no call.
    bool Save(const std::vector<std::string>& addresses, bool isPrivate, std::string* why = nullptr);

private:
    std::string alias_;
    Record loaded_;
};

}  // namespace EditAlias
