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

constexpr std::string_view SYS = "$SYS";
constexpr int OptionRadios[] = {ID::Never, ID::AsBackup, ID::Always, ID::UseRules};
constexpr int AuthRadios[] = {ID::AuthNone, ID::AuthSMTP, ID::AuthPOP};

std::string Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// A text key: its presence and its value (empty when absent).
bool ReadText(std::string_view key, std::string& value, std::size_t capacity) {
    value.clear();
    return RProfstore::INIGetString(SYS, key, value, capacity);
}

}  // namespace

Page::Page(bool multidomain, std::function<bool()> haveUsers)
    : multidomain_(multidomain), haveUsersFn_(std::move(haveUsers)) {
    for (int id : OptionRadios) DeclareCheck(id);
    for (int id : AuthRadios) DeclareCheck(id);
    DeclareCheck(ID::Everything);
    DeclareText(ID::Field);
    DeclareText(ID::User);
    DeclareText(ID::Pass);
    DeclareText(ID::POPHost);
}

bool Page::LocalUsersExist(bool multidomain) {
    RProfstore::StringReadState state;
    std::string name;
    bool found = false;
    if (multidomain) {
        RProfstore::GetStringList(SYS, "Domains", state);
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

void Page::Load() {
    SetReadOnly(!KVSINI::OpenINIFile());
    haveUsers_ = haveUsersFn_ ? haveUsersFn_() : LocalUsersExist(multidomain_);

    optionPresent_ = RProfstore::INIFetch(SYS, "RelayOption", storedOption_);
    if (!optionPresent_) storedOption_ = 0;
    shownOption_ = std::min<std::uint32_t>(storedOption_, 3);
    for (int i = 0; i < 4; ++i) SetChecked(OptionRadios[i], std::uint32_t(i) == shownOption_);

    hostPresent_ = ReadText("ForwardRelay", storedHost_, 511);
    rulesPresent_ = ReadText("RelayRulesFileName", storedRules_, 511);
    storedHost_ = Trim(storedHost_);
    std::string rules = rulesPresent_ ? Trim(storedRules_) : std::string(DefaultRulesFile);
    if (!rulesPresent_) storedRules_.clear();
    else storedRules_ = rules;
    SetText(ID::Field, shownOption_ == 3 ? rules : storedHost_);
    otherText_ = shownOption_ == 3 ? storedHost_ : rules;

    std::uint8_t every = 0;
    everythingPresent_ = RProfstore::INIFetch(SYS, "RelayEverything", every);
    storedEverything_ = everythingPresent_ && every != 0;
    // Relaying everything means there are no local users; with users it
    // cannot hold, whatever the profile says.
    SetChecked(ID::Everything, storedEverything_ && !haveUsers_);

    authPresent_ = RProfstore::INIFetch(SYS, "AuthOption", storedAuth_);
    if (!authPresent_) storedAuth_ = 0;
    std::uint32_t auth = std::min<std::uint32_t>(storedAuth_, 2);
    for (int i = 0; i < 3; ++i) SetChecked(AuthRadios[i], std::uint32_t(i) == auth);

    ReadText("AuthUser", storedUser_, 255);
    storedUser_ = Trim(storedUser_);
    SetText(ID::User, storedUser_);
    // The password is the relay host's: blanks in it are part of it.
    ReadText("AuthPass", storedPass_, 255);
    SetText(ID::Pass, storedPass_);
    // Absent, the POP host shows the relay host and counts as empty, so
    // that the first store writes it.
    if (ReadText("AuthPOPhost", storedPOPHost_, 511)) {
        storedPOPHost_ = Trim(storedPOPHost_);
        SetText(ID::POPHost, storedPOPHost_);
    } else {
        SetText(ID::POPHost, storedHost_);
    }
    KVSINI::CloseINIFile();
    message_.clear();
}

std::uint32_t Page::RelayOption() const {
    for (int i = 0; i < 4; ++i)
        if (Checked(OptionRadios[i])) return std::uint32_t(i);
    return 0;
}

std::uint32_t Page::AuthOption() const {
    for (int i = 0; i < 3; ++i)
        if (Checked(AuthRadios[i])) return std::uint32_t(i);
    return 0;
}

const char* Page::FieldLabelKey() const {
    return RelayOption() == 3 ? "Relay.filename" : "Relay.hostname";
}

void Page::SelectRadio(const int* group, int count, int id) {
    for (int i = 0; i < count; ++i) {
        SetChecked(group[i], group[i] == id);
        Changed(group[i]);
    }
}

PageModel::Reaction Page::OnEdit(int id) {
    if (std::find(std::begin(OptionRadios), std::end(OptionRadios), id) != std::end(OptionRadios)) {
        if (!Checked(id)) return PageModel::Reaction::None;
        SelectRadio(OptionRadios, 4, id);
        std::uint32_t now = RelayOption();
        // One field shows the host or the rules file: the other is kept.
        if ((now == 3) != (shownOption_ == 3)) {
            std::string shown = Text(ID::Field);
            SetText(ID::Field, otherText_);
            otherText_ = shown;
            Changed(ID::Field);
            Changed(ID::FieldLabel);
        }
        shownOption_ = now;
    } else if (std::find(std::begin(AuthRadios), std::end(AuthRadios), id) != std::end(AuthRadios)) {
        if (Checked(id)) SelectRadio(AuthRadios, 3, id);
    } else if (id == ID::Everything && Checked(id) && haveUsers_) {
        SetChecked(ID::Everything, false);
        Changed(ID::Everything);
        message_ = Languages::StrToBuffer(CommonSettings::CurrentLanguage(),
                                          multidomain_ ? "Relay.REerrorMD" : "Relay.REerrorSD");
    }
    return PageModel::Reaction::None;
}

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

bool Page::StoreData() {
    if (!LoadCompleted() || ReadOnly()) return false;
    bool ok = true;
    KVSINI::OpenINIFile();
    std::uint32_t option = RelayOption();
    if (PutIfChanged(SYS, "RelayOption", option, storedOption_, !optionPresent_)) optionPresent_ = true;
    else ok = false;

    std::string field = Trim(Text(ID::Field));
    std::string other = Trim(otherText_);
    const std::string& host = option == 3 ? other : field;
    const std::string& rules = option == 3 ? field : other;
    if (PutStringIfChanged(SYS, "ForwardRelay", host, storedHost_, !hostPresent_)) hostPresent_ = true;
    else ok = false;
    if (PutStringIfChanged(SYS, "RelayRulesFileName", rules, storedRules_, !rulesPresent_))
        rulesPresent_ = true;
    else
        ok = false;

    bool every = Checked(ID::Everything) && !haveUsers_;
    std::uint8_t e = every ? 1 : 0, se = storedEverything_ ? 1 : 0;
    if (PutIfChanged(SYS, "RelayEverything", e, se, !everythingPresent_)) {
        everythingPresent_ = true;
        storedEverything_ = se != 0;
    } else {
        ok = false;
    }

    std::uint32_t auth = AuthOption();
    if (PutIfChanged(SYS, "AuthOption", auth, storedAuth_, !authPresent_)) authPresent_ = true;
    else ok = false;
    ok = PutStringIfChanged(SYS, "AuthUser", Trim(Text(ID::User)), storedUser_) && ok;
    ok = PutStringIfChanged(SYS, "AuthPass", Text(ID::Pass), storedPass_) && ok;
    ok = PutStringIfChanged(SYS, "AuthPOPhost", Trim(Text(ID::POPHost)), storedPOPHost_) && ok;
    KVSINI::CloseINIFile();
    if (ok) RememberShown();
    return ok;
}

}  // namespace RelayPage
