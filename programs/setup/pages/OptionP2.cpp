// Option page 2: loading and storing its keys; the thread count goes to the
// basic page.
#include "OptionP2.h"

#include <algorithm>

#include "SUPage1.h"

namespace OptionP2 {

// Describes the page's controls as one key table, which the base model loads and stores, and keeps
// a clamped copy of the outbound thread count for the basic page. The copy is refreshed after the
// load, on an edit of the field and again once the table's keys are stored, and each refresh is
// passed on. The limits here are those of the table's entry, so the copy agrees with what the
// store writes.
std::uint32_t ClampThreads(std::uint32_t n) {
    return std::clamp(n, MinOutputThreads, MaxOutputThreads);
}

Page::Page() {
    using PageModel::Key, PageModel::Kind;
    UseKeys({
        Key{.kind = Kind::Choice, .key = "OnlineOption", .dflt = DefaultOnlineOption,
            .ids = {ID::OnlineONLINE, ID::OnlineDialup, ID::OnlineAlways}},
        Key{.kind = Kind::Choice, .key = "pmchecklevel", .dflt = DefaultPMCheckLevel, .bytes = 1,
            .ids = {ID::PMDisabled, ID::PMCopy, ID::PMReject}},
        // 16-bit values: 0 and anything above 65535 are refused, never wrapped.
        Key{.kind = Kind::Number, .id = ID::MaxRecipients, .key = "MaxRecipientsPerItem",
            .dflt = DefaultMaxRecipients, .bytes = 2, .min = 1, .max = 65535, .label = "OptionP2.MaxRecipients"},
        Key{.kind = Kind::Number, .id = ID::RetryHours, .key = "RetryHours", .dflt = DefaultRetryHours,
            .bytes = 2, .min = 1, .max = 65535, .label = "OptionP2.RetryHours"},
        Key{.kind = Kind::Flag, .id = ID::SingleMatch, .key = "SingleMatch"},
        Key{.kind = Kind::Number, .id = ID::OutputThreads, .key = "OutputThreads", .dflt = DefaultOutputThreads,
            .bytes = 2, .min = MinOutputThreads, .max = MaxOutputThreads, .clamp = true,
            .label = "OptionP2.OutboundThreadsBox"},
    });
}

void Page::LoadMore() {
    threads_ = Number(ID::OutputThreads).value_or(DefaultOutputThreads);
    ReportThreads();
}

void Page::ReportThreads() {
    // Without a current basic page the count just stays in threads_.
    if (SUPage1::Page* basic = SUPage1::Current()) basic->OutputThreadCountIs(threads_);
}

PageModel::Reaction Page::OnEdit(int id) {
    if (id == ID::OutputThreads) {
        // A text that is no number changes nothing until it is one.
        if (auto n = Number(ID::OutputThreads)) {
            // The clamped field accepts 0 to 65535 as typed, so 200 arrives here as a number and
            // counts as 64.
            threads_ = ClampThreads(*n);
            ReportThreads();
        }
    }
    return PageModel::Reaction::None;
}

bool Page::StoreMore() {
    // SetText and DropEdit do not run OnEdit, so the field is read again here in case its text
    // changed that way.
    if (auto n = Number(ID::OutputThreads)) {
        threads_ = ClampThreads(*n);
        ReportThreads();
    }
    return true;
}

}  // namespace OptionP2
