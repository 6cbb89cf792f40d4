// The filter page: five filter programs, and the older single-filter key
// carried over to the last stage.
#include "Filter.h"

#include "KVSINI.h"

namespace Filter {

namespace {

constexpr std::string_view SYS = "$SYS";

std::string Key(int n) { return "FilterProg" + std::to_string(n); }

std::string Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

Page::Page() {
    for (int id : ID::Fields) DeclareText(id);
}

void Page::Load() {
    SetReadOnly(!KVSINI::OpenINIFile());
    if (!ReadOnly() && RProfstore::KeyExists(SYS, "FilterProg")) {
        // The older single filter ran after the body: it becomes the last
        // stage's, unless that stage already names a program of its own.
        std::string old, now;
        bool haveOld = RProfstore::INIGetString(SYS, "FilterProg", old, 511);
        bool haveNow = RProfstore::INIGetString(SYS, Key(4), now, 511) && !now.empty();
        bool moved = haveNow || !haveOld || RProfstore::INIPutString(SYS, Key(4), old);
        if (moved) RProfstore::INIDeleteKey(SYS, "FilterProg");
    }
    for (int n = 0; n < 5; ++n) {
        if (!RProfstore::INIGetString(SYS, Key(n), stored_[n], 511)) stored_[n].clear();
        SetText(ID::Fields[n], stored_[n]);
    }
    KVSINI::CloseINIFile();
}

bool Page::StoreData() {
    if (!LoadCompleted() || ReadOnly()) return false;
    bool ok = true;
    KVSINI::OpenINIFile();
    for (int n = 0; n < 5; ++n)
        ok = PutStringIfChanged(SYS, Key(n), Trim(Text(ID::Fields[n])), stored_[n]) && ok;
    KVSINI::CloseINIFile();
    if (ok) RememberShown();
    return ok;
}

}  // namespace Filter
