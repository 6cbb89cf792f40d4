// The main notebook's logic.
#include "BigFrame.h"

#include "ChangeJournal.h"
#include "KVSINI.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SUDomains.h"
#include "SUPage1.h"
#include "SetupProfile.h"

namespace BigFrame {

// Decides which notebook pages exist and store in each mode, and carries out the steps around the
// pages: opening the server profile, switching the mode and settling an interrupted change.
// PrepareProfile opens and closes the profile itself and returns what it found as plain values.
// SwitchMode first lets the pages store, then moves on to one of the two switch functions, which
// both fix the mail root before SUDomains does the work. RecoverInterruptedChange is meant to run
// before the notebook opens and hands a pending record to the module that can resume it.
PageMode ModeOf(Page p) {
    switch (p) {
        case pdomains: return PageMode::MultiDomainOnly;
        case puser:
        case palias:
        case plocal: return PageMode::SingleDomainOnly;
        default: return PageMode::Both;
    }
}

bool ExistsInMode(Page p, bool multidomain) {
    PageMode m = ModeOf(p);
    // For a page bound to one mode, the two truth values must agree. With multidomain false, puser
    // gives false == false and exists, while pdomains gives true == false and does not.
    return m == PageMode::Both || (m == PageMode::MultiDomainOnly) == multidomain;
}

std::vector<Page> StoreOrder(bool multidomain) {
    std::vector<Page> order = {pbase, pimap, plog, pfilters, ptls, pdkim, popt1, popt2, popt3, prelay};
    // pdomains takes the place of puser and plocal in multi-domain mode. pstats and palias are in
    // the order of neither mode.
    if (multidomain) {
        order.push_back(pdomains);
    } else {
        order.push_back(puser);
        order.push_back(plocal);
    }
    for (Page p : {pnotls, pchunking, pwhite, ptrusted, pgatefor, pbanned, pblack}) order.push_back(p);
    return order;
}

Page LoadStartingPage(std::string_view setupINI) {
    auto v = SetupProfile::ReadByte(setupINI, "StartingPage", "MainNotebook");
    // The stored byte is checked before the cast, as only 0 to 21 name a page: 21 gives pblack, 22
    // falls back to pbase.
    if (!v || *v >= PageCount) return pbase;
    return static_cast<Page>(*v);
}

bool StoreStartingPage(std::string_view setupINI, Page page) {
    return SetupProfile::WriteByte(setupINI, "StartingPage", "MainNotebook",
                                   static_cast<std::uint8_t>(page));
}

Page TopPage(const std::array<std::uint32_t, PageCount>& IDofPage, std::uint32_t topID) {
    // The index is a signed int so that the loop can end below 0. Zero entries are skipped, or a
    // topID of 0 would match a page that does not exist.
    for (int i = PageCount - 1; i >= 0; --i)
        if (IDofPage[static_cast<std::size_t>(i)] != 0 && IDofPage[static_cast<std::size_t>(i)] == topID)
            return static_cast<Page>(i);
    return pbase;
}

OpeningState PrepareProfile() {
    OpeningState st;
    KVSINI::SetDomain("");
    st.profileOpened = KVSINI::OpenINIFile();
    if (st.profileOpened) {
        if (RProfstore::KeyExists(RProfstore::ServerApp, "chunking")) RProfstore::INIDeleteKey(RProfstore::ServerApp, "chunking");
        std::uint8_t b = 0;
        if (RProfstore::INIFetch(RProfstore::ServerApp, "AcceptUnknown", b)) {
            // The value is kept in the result because the key is deleted next. A later opening no
            // longer finds it, so the caller has to act on acceptUnknown this time.
            st.acceptUnknown = b != 0;
            RProfstore::INIDeleteKey(RProfstore::ServerApp, "AcceptUnknown");
        }
        // Cleared so that the value fetched for AcceptUnknown cannot carry over into the next
        // fetch.
        b = 0;
        if (RProfstore::INIFetch(RProfstore::ServerApp, "MultiDomainEnabled", b)) st.multiDomain = b != 0;
        SUDomains::SetMasterININame("Kelvor", KVSINI::TNIMode());
        // An older profile names the original domain under another key: it is
        // moved to the current one, otherwise nothing is written at opening.
        const bool oldKey = RProfstore::KeyExists(RProfstore::ServerApp, "DefaultDomainName");
        SUDomains::LoadOriginalDomainName();
        if (oldKey) SUDomains::StoreOriginalDomainName();
    }
    KVSINI::CloseINIFile();
    return st;
}

std::string Title(Languages::LangHandle lang, bool remote, bool profileOpened,
                  std::string_view profileName) {
    // A profile that cannot be read is said in the title too: the pages show
    // defaults and take no edits.
    const char* label = !remote ? (profileOpened ? "Main.local" : "Main.damaged")
                                : profileOpened ? "Main.remote" : "Main.cantopen";
    return Languages::StrToBuffer(lang, label) + "      " + std::string(profileName);
}

namespace {

std::string MailRootNow() {
    // An existing SUPage1 is asked first and the profile's mail root serves only without one. The
    // result goes to both KVSINI and SUDomains, so that they work on the same directory as the
    // switch that follows.
    std::string root = SUPage1::Current() ? SUPage1::Current()->CurrentMailRoot() : KVSINI::CurrentMailRoot();
    KVSINI::SetMailroot(root);
    SUDomains::SetMailRoot(root);
    return root;
}

SwitchResult Finish(const SUDomains::Result& r) { return SwitchResult{r.ok, r.message}; }

}  // namespace

SwitchResult SwitchToMultiDomain() {
    const std::string root = MailRootNow();
    return Finish(SUDomains::SwitchToMultiDomain(root));
}

std::string SingleDomainQuestionSubject() { return SUDomains::GetOriginalDomainName(); }

SwitchResult SwitchToSingleDomain() {
    const std::string root = MailRootNow();
    return Finish(SUDomains::SwitchToSingleDomain(root));
}

SwitchResult SwitchMode(bool multidomain, const std::function<bool()>& storeLeavingPages) {
    // What the pages of the mode being left hold goes to the profile before
    // their users move; a store that fails stops the switch with nothing moved.
    RProfstore::TakeFailures();
    // The failures taken just before are dropped, so those found here come from storing the pages.
    // Both signs count: a false result, or a reported failure despite a true one. An empty
    // function skips the storing and goes straight to the switch.
    if (storeLeavingPages && (!storeLeavingPages() || RProfstore::HasFailures())) {
        auto failures = RProfstore::TakeFailures();
        std::string m = Remote::Text("Main.switchnotstored",
                                     "The pages could not store their values; the mode was not switched");
        for (const auto& f : failures) m += "\n" + f;
        return SwitchResult{false, m};
    }
    return multidomain ? SwitchToMultiDomain() : SwitchToSingleDomain();
}

Recovery RecoverInterruptedChange() {
    Recovery out;
    ChangeJournal::Record rec;
    // Every state but Pending returns here, so rec is used below only after a record was read.
    // None leaves pending false and the message empty.
    switch (ChangeJournal::Read(rec)) {
        case ChangeJournal::State::None: return out;
        case ChangeJournal::State::Unreadable:
            out.pending = true;
            out.message = Remote::Text("Journal.unreadable",
                                       "Setup cannot read its record of an unfinished change in the server profile");
            return out;
        case ChangeJournal::State::Damaged:
            out.pending = true;
            out.message = Remote::Text("Journal.damaged",
                                       "The server profile holds a damaged record of an unfinished change "
                                       "($SYS/ChangeJournal); nothing was done with it");
            return out;
        case ChangeJournal::State::Pending: break;
    }
    KVSINI::SetDomain("");
    if (rec.kind == ChangeJournal::Kind::MailRoot) {
        auto o = SUPage1::ResumeMailRootMove(rec);
        // A change that could not be resumed stays pending. The message is passed on in either
        // case, since success has something to tell the user too.
        out.pending = !o.ok;
        out.message = o.message;
    } else {
        auto r = SUDomains::Resume(rec);
        out.pending = !r.ok;
        out.message = r.message;
    }
    // Selected again after the resumed work, so that the caller finds the same domain setting
    // whichever branch ran.
    KVSINI::SetDomain("");
    return out;
}

}  // namespace BigFrame
