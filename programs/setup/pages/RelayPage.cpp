// The relay page: relay host or rules file, relaying everything, and the
// server's login to the relay host.
#include "RelayPage.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "CommonSettings.h"
#include "KVSINI.h"
#include "Languages.h"

namespace RelayPage {

namespace {

using RProfstore::ServerApp;

std::string Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// A text key: its presence and its value (empty when absent).
bool ReadText(std::string_view key, std::string& value, std::size_t capacity) {
    value.clear();
    return RProfstore::INIGetString(ServerApp, key, value, capacity);
}

}  // namespace

Page::Page(bool multidomain, std::function<bool()> haveUsers)
    : multidomain_(multidomain), haveUsersFn_(std::move(haveUsers)) {
    using PageModel::Absent, PageModel::Key, PageModel::Kind;
    DeclareCheck(ID::Everything);
    DeclareText(ID::Field);
    // RelayOption() and AuthOption() read Keys()[0] and Keys()[1], so the two choice entries must
    // stay first and in this order, and the order of their ids gives the option numbers.
    // ForwardRelay, RelayRulesFileName and RelayEverything are not listed, because LoadMore and
    // StoreMore handle them by hand.
    UseKeys({
        Key{.kind = Kind::Choice, .key = "RelayOption", .ids = {ID::Never, ID::AsBackup, ID::Always, ID::UseRules}},
        Key{.kind = Kind::Choice, .key = "AuthOption", .ids = {ID::AuthNone, ID::AuthSMTP, ID::AuthPOP}},
        Key{.kind = Kind::Text, .id = ID::User, .key = "AuthUser", .capacity = 255, .trim = true,
            .absent = Absent::AsDefault},
        // The password is the relay host's: blanks in it are part of it.
        Key{.kind = Kind::Text, .id = ID::Pass, .key = "AuthPass", .capacity = 255, .absent = Absent::AsDefault},
        // Absent, the POP host shows the relay host and counts as empty, so
        // that the first store writes it.
        Key{.kind = Kind::Text, .id = ID::POPHost, .key = "AuthPOPhost", .trim = true, .absent = Absent::AsDefault},
    });
}

// With domains, the first name in the Domains list decides. Without them the application names are
// walked until the empty name that ends the list: "$X" alone gives false, "$X" and "sales" give
// true.
bool Page::LocalUsersExist(bool multidomain) {
    RProfstore::StringReadState state;
    std::string name;
    bool found = false;
    if (multidomain) {
        RProfstore::GetStringList(ServerApp, "Domains", state);
        RProfstore::NextString(state, name);
        found = !name.empty();
    } else {
        // Users are the applications not starting with "$".
        RProfstore::GetStringList("", "", state);
        for (RProfstore::NextString(state, name); !name.empty(); RProfstore::NextString(state, name))
            if (name.front() != '$') found = true;
    }
    RProfstore::CloseStringList(state);
    return found;
}

// The users and the option are read first, because what the shared field shows and whether the box
// may be on depend on them.
void Page::LoadMore() {
    haveUsers_ = haveUsersFn_ ? haveUsersFn_() : LocalUsersExist(multidomain_);
    shownOption_ = RelayOption();

    hostPresent_ = ReadText("ForwardRelay", storedHost_, 511);
    rulesPresent_ = ReadText("RelayRulesFileName", storedRules_, 511);
    storedHost_ = Trim(storedHost_);
    // Without a stored name the page offers the default file, while storedRules_ stays empty. The
    // two then differ, so StoreMore sees the default as a change.
    std::string rules = rulesPresent_ ? Trim(storedRules_) : std::string(DefaultRulesFile);
    if (!rulesPresent_) storedRules_.clear();
    else storedRules_ = rules;
    // With option 3 the field takes the rules file and otherText_ the host; with options 0 to 2 it
    // is the other way round.
    SetText(ID::Field, shownOption_ == 3 ? rules : storedHost_);
    otherText_ = shownOption_ == 3 ? storedHost_ : rules;

    // storedEverything_ keeps the profile's value even if the box is shown off. With 1 in the
    // profile and local users present, StoreMore later compares 0 with 1 and so corrects the
    // profile.
    everythingPresent_ = RProfstore::INIFetch(ServerApp, "RelayEverything", storedEverything_);
    if (!everythingPresent_) storedEverything_ = 0;
    // Relaying everything means there are no local users; with users it
    // cannot hold, whatever the profile says.
    SetChecked(ID::Everything, storedEverything_ != 0 && !haveUsers_);

    if (!KeyPresent("AuthPOPhost")) SetText(ID::POPHost, storedHost_);
    message_.clear();
}

// The result is the position of the checked button in the key's ids, so UseRules gives 3. With no
// button checked it is 0, the same as Never.
std::uint32_t Page::RelayOption() const {
    const std::vector<int>& ids = Keys()[0].ids;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (Checked(ids[i])) return std::uint32_t(i);
    return 0;
}

std::uint32_t Page::AuthOption() const {
    const std::vector<int>& ids = Keys()[1].ids;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (Checked(ids[i])) return std::uint32_t(i);
    return 0;
}

// Both getters test the option as it is now, so they fit the field only after OnEdit has swapped
// the texts for a changed option.
std::string Page::HostText() const { return Trim(RelayOption() == 3 ? otherText_ : Text(ID::Field)); }
std::string Page::RulesText() const { return Trim(RelayOption() == 3 ? Text(ID::Field) : otherText_); }

const char* Page::FieldLabelKey() const {
    return RelayOption() == 3 ? "Relay.filename" : "Relay.hostname";
}

PageModel::Reaction Page::OnEdit(int id) {
    const std::vector<int>& options = Keys()[0].ids;
    if (std::find(options.begin(), options.end(), id) != options.end()) {
        // The texts are swapped only when the choice enters or leaves option 3. Going from 1 to 2
        // leaves the host in the field; going from 2 to 3 puts it in otherText_ and shows the
        // rules file.
        std::uint32_t now = RelayOption();
        // One field shows the host or the rules file: the other is kept.
        if ((now == 3) != (shownOption_ == 3)) {
            std::string shown = Text(ID::Field);
            SetText(ID::Field, otherText_);
            otherText_ = shown;
            Changed(ID::Field);
            Changed(ID::FieldLabel);
        }
        // Remembered after each choice, even without a swap, since the next edit is compared with
        // it.
        shownOption_ = now;
    } else if (id == ID::Everything && Checked(id) && haveUsers_) {
        SetChecked(ID::Everything, false);
        Changed(ID::Everything);
        message_ = Languages::StrToBuffer(CommonSettings::CurrentLanguage(),
                                          multidomain_ ? "Relay.REerrorMD" : "Relay.REerrorSD");
    }
    return PageModel::Reaction::None;
}

// Unlike LoadMore, this runs outside a load, so it opens the profile itself for the count. Before
// the first load only the mode is noted, and the load then counts by it. No message is left when
// the box is cleared here.
void Page::SetMultiDomain(bool on) {
    if (on == multidomain_) return;
    multidomain_ = on;
    if (!LoadCompleted()) return;
    KVSINI::OpenINIFile();
    haveUsers_ = haveUsersFn_ ? haveUsersFn_() : LocalUsersExist(multidomain_);
    KVSINI::CloseINIFile();
    if (haveUsers_ && Checked(ID::Everything)) {
        SetChecked(ID::Everything, false);
        Changed(ID::Everything);
    }
}

std::string Page::TakeMessage() { return std::exchange(message_, {}); }

// The login fields need a relay host, so option 3 turns them off along with option 0. User and
// password also need a login method other than AuthNone.
bool Page::Enabled(int id) const {
    std::uint32_t option = RelayOption();
    switch (id) {
        case ID::Field:
        case ID::FieldLabel:
        case ID::Everything: return option != 0;
        case ID::AuthGroup:
        case ID::AuthNone:
        case ID::AuthSMTP:
        case ID::AuthPOP:
        case ID::POPHost:
        case ID::POPHostLabel: return option == 1 || option == 2;
        case ID::UserLabel:
        case ID::User:
        case ID::PassLabel:
        case ID::Pass: return (option == 1 || option == 2) && AuthOption() != 0;
        default: return true;
    }
}

bool Page::Visible(int id) const {
    if (id == ID::POPHost || id == ID::POPHostLabel) return AuthOption() == 2;
    return true;
}

// The shared field is split back into host and rules file by the current option. A failed write
// does not stop the later ones; it only makes the result false, and a key counts as present only
// once its write succeeded.
bool Page::StoreMore() {
    bool ok = true;
    const std::uint32_t option = RelayOption();
    std::string field = Trim(Text(ID::Field));
    std::string other = Trim(otherText_);
    const std::string& host = option == 3 ? other : field;
    const std::string& rules = option == 3 ? field : other;
    if (PutStringIfChanged(ServerApp, "ForwardRelay", host, storedHost_, !hostPresent_)) hostPresent_ = true;
    else ok = false;
    if (PutStringIfChanged(ServerApp, "RelayRulesFileName", rules, storedRules_, !rulesPresent_))
        rulesPresent_ = true;
    else
        ok = false;
    std::uint8_t every = Checked(ID::Everything) && !haveUsers_ ? 1 : 0;
    if (PutIfChanged(ServerApp, "RelayEverything", every, storedEverything_, !everythingPresent_))
        everythingPresent_ = true;
    else
        ok = false;
    return ok;
}

}  // namespace RelayPage
