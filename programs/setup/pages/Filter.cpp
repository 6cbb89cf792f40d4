// The filter page: five filter programs, and the older single-filter key
// carried over to the last stage.
#include "Filter.h"

#include "KVSINI.h"

namespace Filter {

namespace {

using RProfstore::ServerApp;

std::string Key(int n) { return "FilterProg" + std::to_string(n); }

}  // namespace

Page::Page() {
    std::vector<PageModel::Key> keys;
    for (int n = 0; n < 5; ++n)
        keys.push_back({.kind = PageModel::Kind::Text, .id = ID::Fields[n], .key = Key(n), .trim = true,
                        .absent = PageModel::Absent::AsDefault});
    UseKeys(std::move(keys));
}

void Page::Load() {
    SetReadOnly(!KVSINI::OpenINIFile());
    if (!ReadOnly() && RProfstore::KeyExists(ServerApp, "FilterProg")) {
        // The older single filter ran after the body: it becomes the last
        // stage's, unless that stage already names a program of its own.
        std::string old, now;
        bool haveOld = RProfstore::INIGetString(ServerApp, "FilterProg", old, 511);
        bool haveNow = RProfstore::INIGetString(ServerApp, Key(4), now, 511) && !now.empty();
        bool moved = haveNow || !haveOld || RProfstore::INIPutString(ServerApp, Key(4), old);
        if (moved) RProfstore::INIDeleteKey(ServerApp, "FilterProg");
    }
    LoadKeys();
    KVSINI::CloseINIFile();
}

}  // namespace Filter
