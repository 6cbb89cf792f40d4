// The blacklist page: two columns of eight DNS blacklist zones (addresses
// and domains), each with its enable box. No window code.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "PageModel.h"

namespace BlackLists {

namespace ID {
inline constexpr int Page = 1400;
inline constexpr int Explain = 1401, Note1 = 1410, Note2 = 1411, Head1 = 1436, Head2 = 1437;
}  // namespace ID

// One list: its keys and the controls of slots 1-8.
struct Column {
    const char* enableKey;  // one byte, bit n-1 = slot n in use
    const char* zonePrefix; // zone keys are this followed by 1..8
    std::array<int, 8> boxes, fields;
    std::array<const char*, 8> defaults;  // shown for an empty or absent zone
};
inline constexpr int Columns = 2;  // address blacklists, domain blacklists
const Column& ColumnOf(int column);

class Page : public PageModel::Model {
public:
    Page();
    // The enable byte the boxes and fields give now.
    std::uint8_t EnableByte(int column) const;

protected:
    // The enable bytes: a slot is on only with a zone in it.
    void LoadMore() override;
    bool StoreMore() override;

private:
    std::array<std::uint8_t, Columns> storedEnable_{};
};

}  // namespace BlackLists
