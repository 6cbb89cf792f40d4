// The blacklist page: zones and enable bytes of the two lists.
#include "BlackLists.h"

#include "KVSINI.h"

namespace BlackLists {

namespace {

constexpr Column TheColumns[Columns] = {
    {"RBLcheck",
     "RBLDomain",
     {1402, 1404, 1406, 1408, 1412, 1414, 1416, 1418},
     {1403, 1405, 1407, 1409, 1413, 1415, 1417, 1419},
     {"zen.spamhaus.org", "bl.spamcop.net", "b.barracudacentral.org", "", "", "", "", ""}},
    {"DBLcheck",
     "DBLDomain",
     {1428, 1429, 1430, 1431, 1432, 1433, 1434, 1435},
     {1427, 1426, 1425, 1424, 1423, 1422, 1420, 1421},
     {"dbl.spamhaus.org", "", "", "", "", "", "", ""}},
};


}  // namespace

const Column& ColumnOf(int column) { return TheColumns[column]; }

Page::Page() {
    // Only an absent zone shows the default: one the administrator emptied
    // stays empty. Absent zones are written at the first store, so what the
    // page showed is what the profile holds.
    std::vector<PageModel::Key> keys;
    for (const Column& c : TheColumns) {
        for (int i = 0; i < 8; ++i) {
            keys.push_back({.kind = PageModel::Kind::Text, .id = c.fields[i],
                            .key = c.zonePrefix + std::to_string(i + 1), .text = c.defaults[i]});
            DeclareCheck(c.boxes[i]);
        }
    }
    UseKeys(std::move(keys));
}

void Page::LoadMore() {
    for (int col = 0; col < Columns; ++col) {
        const Column& c = TheColumns[col];
        std::uint8_t bits = 0;
        if (!RProfstore::INIFetch(RProfstore::ServerApp, c.enableKey, bits)) bits = 0;
        storedEnable_[col] = bits;
        for (int i = 0; i < 8; ++i) SetChecked(c.boxes[i], (bits >> i) & 1);
    }
}

std::uint8_t Page::EnableByte(int column) const {
    const Column& c = TheColumns[column];
    std::uint8_t bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = static_cast<std::uint8_t>(bits * 2 + (Checked(c.boxes[i]) && !Text(c.fields[i]).empty()));
    return bits;
}

bool Page::StoreMore() {
    bool ok = true;
    for (int col = 0; col < Columns; ++col)
        ok = PutIfChanged(RProfstore::ServerApp, TheColumns[col].enableKey, EnableByte(col), storedEnable_[col]) && ok;
    return ok;
}

}  // namespace BlackLists
