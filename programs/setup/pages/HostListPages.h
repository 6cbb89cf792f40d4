// The seven host-list pages (one page type): the list as stored in $SYS,
// entries normalised by the server's own rule, and the two extra settings of
// the Local and Chunking pages. No window code.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "PageModel.h"

namespace HostListPages {

enum class Category { local, chunking, notls, whitelisted, mayrelay, relaydest, banned };
inline constexpr Category AllCategories[] = {Category::local,       Category::chunking,
                                             Category::notls,       Category::whitelisted,
                                             Category::mayrelay,    Category::relaydest,
                                             Category::banned};

// The dialogue and control IDs of one category's page.
struct Layout {
    const char* name;  // the $SYS key and the prefix of the label keys
    int dialog, listBox, add, edit, promote, del, heading, explain, count;
};
const Layout& LayoutOf(Category c);

namespace ID {
inline constexpr int AddAll = 1008, StrictChecking = 1009;
inline constexpr int MaxChunkLabel = 1359, MaxChunkSize = 1360;
}  // namespace ID

inline constexpr std::uint32_t DefaultMaxChunkSize = 128;
// The Local page's strict-matching flag, and the key older versions wrote.
inline constexpr const char* StrictKey = "StrictMatching";
inline constexpr const char* OldStrictKey = "StrictChecking";

class Page : public PageModel::Model {
public:
    // `multidomain`: the frame's mode (the Local page fills an empty list
    // with this machine's addresses in that mode).
    Page(Category category, bool multidomain);
    ~Page() override;

    Category Kind() const { return category_; }
    bool MultiDomain() const { return multidomain_; }
    void SetMultiDomain(bool on) { multidomain_ = on; }
    const Layout& Controls() const { return LayoutOf(category_); }
    const std::vector<std::string>& Entries() const { return entries_; }

    // Page commands. `selected` is the selected position or -1. Add and Edit
    // return the message that explains a refusal ("" = done); the new or
    // changed entry is then selected at `position`.
    std::string Add(std::string_view typed, int selected, int& position);
    std::string Edit(int selected, std::string_view typed);
    bool Promote(int selected);
    bool Delete(int selected);
    // "Add all local addresses": this machine's IPv4 addresses not yet in the
    // list, in brackets. Refused when the profile being edited is another
    // machine's ("" = done).
    std::string AddAllLocal();
    bool AddAllAvailable() const;

    // Writes the list when it differs from the stored one, and the page's
    // extra setting when changed. False when something was not stored.
    bool StoreData() override;

    // This machine's configured IPv4 addresses, network order.
    static std::vector<std::uint32_t> MachineAddresses();

protected:
    void Load() override;

private:
    // The list as it will be stored: duplicates of earlier entries left out.
    std::vector<std::string> StoredForm() const;

    Category category_;
    bool multidomain_;
    std::vector<std::string> entries_;
    std::vector<std::string> storedList_;
    bool storedStrict_ = false;
    bool strictPresent_ = false;
    bool oldStrictPresent_ = false;
};

}  // namespace HostListPages
