// Option page 1: loading and storing its keys, and the host-name look-up.
#include "OptionP1.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "Inet2Misc.h"
#include "RProfstore.h"
#include "Remote.h"

namespace OptionP1 {

namespace {

// Handles the page's profile keys through the base Model and, when OurHostName is absent, looks
// the name up on a detached thread. LoadMore starts the look-up, LookupPending and PollHostName
// watch for and take the result without waiting for the resolver, and StoreData waits for it until
// a deadline so that the name can go into that store. Page and thread share one Lookup record, and
// a name typed by the user wins over the one found.
HostNameLookup& LookupOverride() {
    static HostNameLookup f;
    return f;
}
std::chrono::milliseconds& TimeLimit() {
    static std::chrono::milliseconds limit{5000};
    return limit;
}

}  // namespace

void SetHostNameLookup(HostNameLookup lookup) { LookupOverride() = std::move(lookup); }
// A new limit applies to look-ups started later; a running one keeps the deadline it was given.
void SetLookupTimeLimit(std::chrono::milliseconds limit) { TimeLimit() = limit; }

// Shared with the look-up thread, which may outlive the page.
struct Page::Lookup {
    // Guards done, taken and name. The deadline is set before the thread starts and does not
    // change afterwards.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool taken = false;
    std::string name;
    std::chrono::steady_clock::time_point deadline;
};

Page::Page() {
    using PageModel::Key, PageModel::Kind;
    UseKeys({
        Key{.kind = Kind::Number, .id = ID::BadPasswordLimit, .key = "BadPasswordLimit",
            .dflt = DefaultBadPasswordLimit, .max = 9999, .offBox = ID::BadPasswordEnabled,
            .label = "OptionP1.BadPasswordLimitLabel"},
        Key{.kind = Kind::Flag, .id = ID::CheckNoDNS, .key = "CheckNoDNS", .dflt = 1},
        Key{.kind = Kind::Flag, .id = ID::CheckNoRDNS, .key = "CheckNoRDNS", .dflt = 1},
        Key{.kind = Kind::Flag, .id = ID::MAILFROMcheck, .key = "MAILFROMcheck", .dflt = 1},
        Key{.kind = Kind::Flag, .id = ID::SPFenabled, .key = "SPFenabled"},
        Key{.kind = Kind::Number, .id = ID::AuthTime, .key = "AuthTime", .offBox = ID::POPbeforeSMTP,
            .label = "OptionP1.EnablePOPbeforeSMTP"},
        // The "cheat" bit has no control: a stored one is dropped.
        Key{.kind = Kind::Bits, .key = "AuthMethods", .dflt = DefaultAuthMethods,
            .ids = {ID::Plain, ID::Login, ID::CramMD5}, .bits = {AuthPlain, AuthLogin, AuthCramMD5}},
        Key{.kind = Kind::Flag, .id = ID::UseFixedLocalName, .key = "UseFixedLocalName"},
        // Absent counts as empty, so the name looked up is written at the
        // first store.
        Key{.kind = Kind::Text, .id = ID::OurHostName, .key = "OurHostName", .capacity = 255,
            .absent = PageModel::Absent::AsDefault},
    });
}

Page::~Page() = default;

void Page::LoadMore() {
    hostNameTyped_ = false;
    // Dropping the record cuts off an earlier look-up: its thread still finishes, but into a
    // record this page no longer reads.
    lookup_.reset();
    if (ReadOnly() || KeyPresent("OurHostName")) return;
    // The look-up may take as long as the resolver likes; the window must
    // stay usable meanwhile.
    HostNameLookup fn = LookupOverride();
    if (!fn) {
        // For a remote profile the name must be that of the server, not of this workstation. Both
        // values are fetched here and captured by copy, so the thread needs nothing from the page.
        bool remote = RProfstore::RemoteOperation();
        std::uint32_t address = remote ? RProfstore::ServerIPAddress() : 0;
        fn = [remote, address] {
            std::uint32_t a = remote ? address : Remote::OurIPAddress(false);
            std::string found;
            Inet2Misc::AddressToHostName(a, found);
            return found;
        };
    }
    auto state = std::make_shared<Lookup>();
    state->deadline = std::chrono::steady_clock::now() + TimeLimit();
    lookup_ = state;
    std::thread([state, fn = std::move(fn)] {
        // The look-up runs before the lock is taken; otherwise a polling page would block for as
        // long as the resolver does.
        std::string found = fn();
        std::lock_guard<std::mutex> lock(state->m);
        state->name = std::move(found);
        state->done = true;
        state->cv.notify_all();
    }).detach();
}

bool Page::LookupPending() const {
    if (!lookup_) return false;
    std::lock_guard<std::mutex> lock(lookup_->m);
    // Past the deadline the look-up no longer counts as pending, yet PollHostName still accepts a
    // name that arrives later.
    return !lookup_->done && std::chrono::steady_clock::now() < lookup_->deadline;
}

bool Page::PollHostName() {
    if (!lookup_) return false;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(lookup_->m);
        if (!lookup_->done || lookup_->taken) return false;
        lookup_->taken = true;
        name = lookup_->name;
    }
    // The record is released only after the block above has unlocked its mutex, since this may be
    // the last reference to it.
    lookup_.reset();
    if (hostNameTyped_ || name.empty()) return false;
    SetText(ID::OurHostName, name.substr(0, 255));
    Changed(ID::OurHostName);
    return true;
}

void Page::WaitForLookup() {
    if (!lookup_) return;
    {
        std::unique_lock<std::mutex> lock(lookup_->m);
        // The deadline counts from loading, not from this call: with the limit of 5000 ms, a store
        // 2 seconds after loading waits at most 3 more, and one after 6 seconds does not wait.
        lookup_->cv.wait_until(lock, lookup_->deadline, [this] { return lookup_->done; });
    }
    PollHostName();
    lookup_.reset();  // too late: the field keeps what it shows
}

PageModel::Reaction Page::OnEdit(int id) {
    if (id == ID::OurHostName) hostNameTyped_ = true;
    return PageModel::Reaction::None;
}

bool Page::Enabled(int id) const {
    if (id == ID::AuthTime) return Checked(ID::POPbeforeSMTP);
    if (id == ID::OurHostName) return Checked(ID::UseFixedLocalName);
    return true;
}

bool Page::Visible(int id) const {
    if (id == ID::BadPasswordLimit || id == ID::BadPasswordLabel)
        return Checked(ID::BadPasswordEnabled);
    return true;
}

bool Page::StoreData() {
    // The wait comes before the base class stores, so that a name found is written with the other
    // keys. Once the user has typed a name the result is unwanted and the store is not held up.
    if (LoadCompleted() && !ReadOnly() && !hostNameTyped_) WaitForLookup();
    return Model::StoreData();
}

}  // namespace OptionP1
