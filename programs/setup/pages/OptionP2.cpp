// Option page 2: loading and storing its keys; the thread count goes to the
// basic page.
#include "OptionP2.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "CommonSettings.h"
#include "KVSINI.h"
#include "Languages.h"
#include "Misc.h"
#include "RProfstore.h"
#include "SUPage1.h"

namespace OptionP2 {

namespace {

constexpr std::string_view SYS = "$SYS";
constexpr std::array<int, 3> OnlineButtons = {ID::OnlineONLINE, ID::OnlineDialup, ID::OnlineAlways};
constexpr std::array<int, 3> PMButtons = {ID::PMDisabled, ID::PMCopy, ID::PMReject};

std::string Say(std::string_view label) {
    return Languages::StrToBuffer(CommonSettings::CurrentLanguage(), label);
}

// An absent key leaves `old` empty, which no value matches: the default
// shown is written at the first store.
template <typename T>
T Fetch(std::string_view key, T dflt, std::optional<T>& old) {
    T v{};
    if (RProfstore::INIFetch(SYS, key, v)) {
        old = v;
        return v;
    }
    old.reset();
    return dflt;
}

template <typename T>
bool Store(std::string_view key, T now, std::optional<T>& old) {
    if (old && *old == now) return true;
    if (!RProfstore::INIPut(SYS, key, now)) return false;
    old = now;
    return true;
}

// Radio groups: the index of the checked button; values other than 0 and 1
// are shown as the third button.
template <std::size_t N>
void ShowIndex(PageModel::Model& m, const std::array<int, N>& ids, std::uint32_t index) {
    if (index > 1) index = 2;
    for (std::size_t i = 0; i < N; ++i) m.SetChecked(ids[i], i == index);
}
template <std::size_t N>
std::uint32_t CheckedIndex(const PageModel::Model& m, const std::array<int, N>& ids) {
    for (std::size_t i = 0; i < N; ++i)
        if (m.Checked(ids[i])) return static_cast<std::uint32_t>(i);
    return N - 1;
}
template <std::size_t N>
bool SelectButton(PageModel::Model& m, const std::array<int, N>& ids, int clicked) {
    if (std::find(ids.begin(), ids.end(), clicked) == ids.end()) return false;
    for (int id : ids) {
        m.SetChecked(id, id == clicked);
        if (id != clicked) m.Changed(id);
    }
    return true;
}

}  // namespace

std::uint32_t ClampThreads(std::uint32_t n) {
    return std::clamp(n, MinOutputThreads, MaxOutputThreads);
}

Page::Page() {
    for (int id : OnlineButtons) DeclareCheck(id);
    for (int id : PMButtons) DeclareCheck(id);
    // 16-bit values: 0 and anything above 65535 are refused, never wrapped.
    DeclareNumber(ID::MaxRecipients, 1, 65535);
    DeclareNumber(ID::RetryHours, 1, 65535);
    DeclareCheck(ID::SingleMatch);
    DeclareNumber(ID::OutputThreads, 0, 0xFFFFFFFFu);
}

std::string Page::FieldName(int id) const {
    switch (id) {
        case ID::MaxRecipients: return Say("OptionP2.MaxRecipients");
        case ID::RetryHours: return Say("OptionP2.RetryHours");
        case ID::OutputThreads: return Say("OptionP2.OutboundThreadsBox");
        default: return std::to_string(id);
    }
}

void Page::Load() {
    // A profile that cannot be read shows the defaults and takes no edits.
    SetReadOnly(!KVSINI::OpenINIFile());
    ShowIndex(*this, OnlineButtons, Fetch<std::uint32_t>("OnlineOption", DefaultOnlineOption, oldOnline_));
    ShowIndex(*this, PMButtons, Fetch<std::uint8_t>("pmchecklevel", DefaultPMCheckLevel, oldPMCheck_));
    auto atLeastOne = [](std::uint16_t v) { return std::max<std::uint32_t>(v, 1); };
    SetText(ID::MaxRecipients, Misc::CardText(atLeastOne(Fetch<std::uint16_t>(
                                   "MaxRecipientsPerItem", DefaultMaxRecipients, oldMaxRecipients_))));
    SetText(ID::RetryHours, Misc::CardText(atLeastOne(
                                Fetch<std::uint16_t>("RetryHours", DefaultRetryHours, oldRetryHours_))));
    SetChecked(ID::SingleMatch, Fetch<std::uint8_t>("SingleMatch", 0, oldSingleMatch_) != 0);
    threads_ = ClampThreads(Fetch<std::uint16_t>("OutputThreads", DefaultOutputThreads, oldOutputThreads_));
    SetText(ID::OutputThreads, Misc::CardText(threads_));
    KVSINI::CloseINIFile();
    ReportThreads();
}

void Page::ReportThreads() {
    if (SUPage1::Page* basic = SUPage1::Current()) basic->OutputThreadCountIs(threads_);
}

PageModel::Reaction Page::OnEdit(int id) {
    if (SelectButton(*this, OnlineButtons, id) || SelectButton(*this, PMButtons, id))
        return PageModel::Reaction::None;
    if (id == ID::OutputThreads) {
        // A text that is no number changes nothing until it is one.
        if (auto n = Number(ID::OutputThreads)) {
            threads_ = ClampThreads(*n);
            ReportThreads();
        }
    }
    return PageModel::Reaction::None;
}

bool Page::StoreData() {
    if (!LoadCompleted() || ReadOnly()) return false;
    bool ok = true;
    KVSINI::OpenINIFile();
    ok = Store<std::uint32_t>("OnlineOption", CheckedIndex(*this, OnlineButtons), oldOnline_) && ok;
    ok = Store<std::uint8_t>("pmchecklevel", static_cast<std::uint8_t>(CheckedIndex(*this, PMButtons)),
                             oldPMCheck_) && ok;
    for (auto [id, key, old] : {std::tuple{ID::MaxRecipients, "MaxRecipientsPerItem", &oldMaxRecipients_},
                                std::tuple{ID::RetryHours, "RetryHours", &oldRetryHours_}}) {
        if (auto n = Number(id))
            ok = Store<std::uint16_t>(key, static_cast<std::uint16_t>(*n), *old) && ok;
        else
            ok = false;
    }
    ok = Store<std::uint8_t>("SingleMatch", Checked(ID::SingleMatch) ? 1 : 0, oldSingleMatch_) && ok;
    if (auto n = Number(ID::OutputThreads)) {
        threads_ = ClampThreads(*n);
        ok = Store<std::uint16_t>("OutputThreads", static_cast<std::uint16_t>(threads_),
                                  oldOutputThreads_) && ok;
        if (Text(ID::OutputThreads) != Misc::CardText(threads_)) {
            SetText(ID::OutputThreads, Misc::CardText(threads_));
            Changed(ID::OutputThreads);
        }
        ReportThreads();
    } else {
        ok = false;
    }
    KVSINI::CloseINIFile();
    for (int id : InvalidFields()) Report(Problem(id));
    RememberShown();
    return ok;
}

}  // namespace OptionP2
