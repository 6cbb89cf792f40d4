// Option page 1: loading and storing its keys, and the host-name look-up.
#include "OptionP1.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "CommonSettings.h"
#include "Inet2Misc.h"
#include "KVSINI.h"
#include "Languages.h"
#include "Misc.h"
#include "RProfstore.h"
#include "Remote.h"

namespace OptionP1 {

namespace {

constexpr std::string_view SYS = "$SYS";
// A stored value that no control can produce: an absent key is written at
// the first store.
constexpr std::uint32_t Unmatchable = 0xFFFFFFFFu;

HostNameLookup& LookupOverride() {
    static HostNameLookup f;
    return f;
}
std::chrono::milliseconds& TimeLimit() {
    static std::chrono::milliseconds limit{5000};
    return limit;
}

std::string Say(std::string_view label) {
    return Languages::StrToBuffer(CommonSettings::CurrentLanguage(), label);
}

// An absent key shows the default and is written at the first store, whatever
// the box shows then.
bool LoadFlag(std::string_view key, bool dflt, std::optional<bool>& old) {
    std::uint8_t b = 0;
    if (RProfstore::INIFetch(SYS, key, b)) {
        old = b != 0;
        return *old;
    }
    old.reset();
    return dflt;
}

bool StoreFlag(std::string_view key, bool now, std::optional<bool>& old) {
    if (old && now == *old) return true;
    std::uint8_t b = now ? 1 : 0;
    if (!RProfstore::INIPut(SYS, key, b)) return false;
    old = now;
    return true;
}

bool StoreCard(std::string_view key, std::uint32_t now, std::uint32_t& old) {
    if (now == old) return true;
    if (!RProfstore::INIPut(SYS, key, now)) return false;
    old = now;
    return true;
}

}  // namespace

void SetHostNameLookup(HostNameLookup lookup) { LookupOverride() = std::move(lookup); }
void SetLookupTimeLimit(std::chrono::milliseconds limit) { TimeLimit() = limit; }

// Shared with the look-up thread, which may outlive the page.
struct Page::Lookup {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool taken = false;
    std::string name;
    std::chrono::steady_clock::time_point deadline;
};

Page::Page() {
    DeclareCheck(ID::BadPasswordEnabled);
    DeclareNumber(ID::BadPasswordLimit, 0, 9999);
    DeclareCheck(ID::CheckNoDNS);
    DeclareCheck(ID::CheckNoRDNS);
    DeclareCheck(ID::MAILFROMcheck);
    DeclareCheck(ID::SPFenabled);
    DeclareCheck(ID::POPbeforeSMTP);
    DeclareNumber(ID::AuthTime, 0, 0xFFFFFFFFu);
    DeclareCheck(ID::Plain);
    DeclareCheck(ID::Login);
    DeclareCheck(ID::CramMD5);
    DeclareCheck(ID::UseFixedLocalName);
    DeclareText(ID::OurHostName);
}

Page::~Page() = default;

std::string Page::FieldName(int id) const {
    switch (id) {
        case ID::BadPasswordLimit: return Say("OptionP1.BadPasswordLimitLabel");
        case ID::AuthTime: return Say("OptionP1.EnablePOPbeforeSMTP");
        default: return std::to_string(id);
    }
}

void Page::Load() {
    // A profile that cannot be read shows the defaults and takes no edits.
    SetReadOnly(!KVSINI::OpenINIFile());
    std::uint32_t limit = 0;
    if (RProfstore::INIFetch(SYS, "BadPasswordLimit", limit)) {
        oldBadPasswordLimit_ = limit;
    } else {
        limit = DefaultBadPasswordLimit;
        oldBadPasswordLimit_ = Unmatchable;
    }
    SetChecked(ID::BadPasswordEnabled, limit != 0);
    // A limit of 0 is "no limit": checking the box again offers the default.
    SetText(ID::BadPasswordLimit, Misc::CardText(limit != 0 ? limit : DefaultBadPasswordLimit));

    SetChecked(ID::CheckNoDNS, LoadFlag("CheckNoDNS", true, oldCheckNoDNS_));
    SetChecked(ID::CheckNoRDNS, LoadFlag("CheckNoRDNS", true, oldCheckNoRDNS_));
    SetChecked(ID::MAILFROMcheck, LoadFlag("MAILFROMcheck", true, oldMAILFROMcheck_));
    SetChecked(ID::SPFenabled, LoadFlag("SPFenabled", false, oldSPFenabled_));

    std::uint32_t authTime = 0;
    if (RProfstore::INIFetch(SYS, "AuthTime", authTime)) {
        oldAuthTime_ = authTime;
    } else {
        authTime = 0;
        oldAuthTime_ = Unmatchable;
    }
    SetChecked(ID::POPbeforeSMTP, authTime != 0);
    SetText(ID::AuthTime, Misc::CardText(authTime));

    std::uint32_t methods = 0;
    if (RProfstore::INIFetch(SYS, "AuthMethods", methods)) {
        oldAuthMethods_ = methods;
    } else {
        methods = DefaultAuthMethods;
        oldAuthMethods_ = Unmatchable;
    }
    SetChecked(ID::Plain, (methods & AuthPlain) != 0);
    SetChecked(ID::Login, (methods & AuthLogin) != 0);
    SetChecked(ID::CramMD5, (methods & AuthCramMD5) != 0);

    SetChecked(ID::UseFixedLocalName, LoadFlag("UseFixedLocalName", false, oldUseFixedLocalName_));

    std::string name;
    bool haveName = RProfstore::INIGetString(SYS, "OurHostName", name, 255);
    KVSINI::CloseINIFile();

    hostNameTyped_ = false;
    lookup_.reset();
    if (haveName) {
        oldOurHostName_ = name;
        SetText(ID::OurHostName, name);
        return;
    }
    // Absent: counts as empty, so the name found is written at the first
    // store. The look-up may take as long as the resolver likes; the window
    // must stay usable meanwhile.
    oldOurHostName_.clear();
    SetText(ID::OurHostName, "");
    if (ReadOnly()) return;
    HostNameLookup fn = LookupOverride();
    if (!fn) {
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
    if (!LoadCompleted() || ReadOnly()) return false;
    if (!hostNameTyped_) WaitForLookup();
    bool ok = true;
    KVSINI::OpenINIFile();

    if (!Checked(ID::BadPasswordEnabled))
        ok = StoreCard("BadPasswordLimit", 0, oldBadPasswordLimit_) && ok;
    else if (auto n = Number(ID::BadPasswordLimit))
        ok = StoreCard("BadPasswordLimit", *n, oldBadPasswordLimit_) && ok;
    else
        ok = false;

    ok = StoreFlag("CheckNoDNS", Checked(ID::CheckNoDNS), oldCheckNoDNS_) && ok;
    ok = StoreFlag("CheckNoRDNS", Checked(ID::CheckNoRDNS), oldCheckNoRDNS_) && ok;
    ok = StoreFlag("MAILFROMcheck", Checked(ID::MAILFROMcheck), oldMAILFROMcheck_) && ok;
    ok = StoreFlag("SPFenabled", Checked(ID::SPFenabled), oldSPFenabled_) && ok;

    if (!Checked(ID::POPbeforeSMTP))
        ok = StoreCard("AuthTime", 0, oldAuthTime_) && ok;
    else if (auto n = Number(ID::AuthTime))
        ok = StoreCard("AuthTime", *n, oldAuthTime_) && ok;
    else
        ok = false;

    // The "cheat" bit has no control: a stored one is dropped here.
    std::uint32_t methods = (Checked(ID::Plain) ? AuthPlain : 0u) |
                            (Checked(ID::Login) ? AuthLogin : 0u) |
                            (Checked(ID::CramMD5) ? AuthCramMD5 : 0u);
    ok = StoreCard("AuthMethods", methods, oldAuthMethods_) && ok;

    ok = StoreFlag("UseFixedLocalName", Checked(ID::UseFixedLocalName), oldUseFixedLocalName_) && ok;
    ok = PutStringIfChanged(SYS, "OurHostName", Text(ID::OurHostName).substr(0, 255),
                            oldOurHostName_) && ok;
    KVSINI::CloseINIFile();

    for (int id : InvalidFields()) Report(Problem(id));
    RememberShown();
    return ok;
}

}  // namespace OptionP1
