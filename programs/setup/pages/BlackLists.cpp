// The blacklist page: zones and enable bytes of the two lists.
#include "BlackLists.h"

#include "KVSINI.h"

namespace BlackLists {

namespace {

constexpr std::string_view SYS = "$SYS";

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

std::string ZoneKey(const Column& c, int slot) { return c.zonePrefix + std::to_string(slot + 1); }

}  // namespace

const Column& ColumnOf(int column) { return TheColumns[column]; }

Page::Page() {
    for (const Column& c : TheColumns)
        for (int i = 0; i < 8; ++i) {
            DeclareCheck(c.boxes[i]);
            DeclareText(c.fields[i]);
        }
}

void Page::Load() {
    SetReadOnly(!KVSINI::OpenINIFile());
    for (int col = 0; col < Columns; ++col) {
        const Column& c = TheColumns[col];
        std::uint8_t bits = 0;
        if (!RProfstore::INIFetch(SYS, c.enableKey, bits)) bits = 0;
        storedEnable_[col] = bits;
        for (int i = 0; i < 8; ++i) {
            SetChecked(c.boxes[i], (bits >> i) & 1);
            std::string zone;
            zonePresent_[col][i] = RProfstore::INIGetString(SYS, ZoneKey(c, i), zone, 511);
            if (!zonePresent_[col][i]) zone.clear();
            storedZone_[col][i] = zone;
            // Only an absent zone shows the default: one the administrator
            // emptied stays empty. Absent zones are written at the first
            // store, so what the page showed is what the profile holds.
            SetText(c.fields[i], zonePresent_[col][i] ? zone : c.defaults[i]);
        }
    }
    KVSINI::CloseINIFile();
}

std::uint8_t Page::EnableByte(int column) const {
    const Column& c = TheColumns[column];
    std::uint8_t bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = static_cast<std::uint8_t>(bits * 2 + (Checked(c.boxes[i]) && !Text(c.fields[i]).empty()));
    return bits;
}

bool Page::StoreData() {
    if (!LoadCompleted() || ReadOnly()) return false;
    bool ok = true;
    KVSINI::OpenINIFile();
    for (int col = 0; col < Columns; ++col) {
        const Column& c = TheColumns[col];
        for (int i = 0; i < 8; ++i) {
            if (PutStringIfChanged(SYS, ZoneKey(c, i), Text(c.fields[i]), storedZone_[col][i],
                                   !zonePresent_[col][i]))
                zonePresent_[col][i] = true;
            else
                ok = false;
        }
        ok = PutIfChanged(SYS, c.enableKey, EnableByte(col), storedEnable_[col]) && ok;
    }
    KVSINI::CloseINIFile();
    if (ok) RememberShown();
    return ok;
}

}  // namespace BlackLists
