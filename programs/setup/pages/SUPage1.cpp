// Basic settings page: loading, checking and storing its keys, and the mail-root move.
#include "SUPage1.h"

#include <algorithm>

#include "ChangeJournal.h"
#include "CommonSettings.h"
#include "KVSINI.h"
#include "Languages.h"
#include "Misc.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SetupStrings.h"

namespace SUPage1 {

namespace {

using RProfstore::ServerApp;

using SetupStrings::Trim;
std::string StripOneSeparator(std::string_view s) { return SetupStrings::WithoutTrailingSeparator(s); }

// newRoot lies inside oldRoot (both without trailing separator).
bool IsInside(const std::string& newRoot, const std::string& oldRoot) {
    // The character after the common prefix must be a separator. With the old root "/mail",
    // "/mail/new" is inside, but "/mail2" is not, although it begins with the same text.
    if (newRoot.size() <= oldRoot.size()) return false;
    if (newRoot.compare(0, oldRoot.size(), oldRoot) != 0) return false;
    char c = newRoot[oldRoot.size()];
    return c == '/' || c == '\\';
}

void BadNumber(std::string_view what, std::string_view text) {
    RProfstore::ReportFailure(Remote::Text("Page1.badnumber",
                                           "Not stored, not a number from 0 to 65535: ") +
                              std::string(what) + " \"" + std::string(text) + "\"");
}

// An id without a label of its own comes back as its number, so a message still names the field in
// some way.
std::string Name(int id) {
    const char* key = nullptr;
    switch (id) {
        case ID::SMTPPort: key = "Page1.field.SMTPport"; break;
        case ID::SMTPTimeout: key = "Page1.field.SMTPtimeout"; break;
        case ID::SMTPMaxUsers: key = "Page1.field.SMTPmaxusers"; break;
        case ID::POP3Port: key = "Page1.field.POP3port"; break;
        case ID::POP3Timeout: key = "Page1.field.POP3timeout"; break;
        case ID::POP3MaxUsers: key = "Page1.field.POP3maxusers"; break;
        case ID::POP3SPort: key = "Page1.field.POP3Sport"; break;
        case ID::SubmissionPort: key = "Page1.field.MSAport"; break;
        case ID::SubmissionTimeout: key = "Page1.field.MSAtimeout"; break;
        case ID::SubmissionMaxUsers: key = "Page1.field.MSAmaxusers"; break;
        default: return std::to_string(id);
    }
    return Languages::StrToBuffer(CommonSettings::CurrentLanguage(), key);
}

// The names are collected and the search closed before the caller acts on them, so MoveTree can
// move entries without disturbing a running search. The entries "." and ".." are left out, as
// following them would lead the recursion back to the same directory or up to its parent.
std::vector<std::string> ListNames(const std::string& dir, bool subdirectories) {
    std::vector<std::string> names;
    RProfstore::SearchState st;
    std::string name;
    bool more = RProfstore::FirstDirEntry(RProfstore::MakeSubName(dir, "*"), false, subdirectories,
                                          true, st, name);
    while (more) {
        if (name != "." && name != "..") names.push_back(name);
        more = RProfstore::NextDirEntry(st, name);
    }
    RProfstore::DirSearchDone(st);
    return names;
}

// A function-local static holds the page that Current() returns. The first page constructed takes
// the place, a later one does not displace it, and only the holder's destructor clears it.
Page*& CurrentPtr() {
    static Page* p = nullptr;
    return p;
}

}  // namespace

// The record may hold two to five numbers, so the longest form is tried first and the first one
// that can be fetched wins. Elements a shorter record lacks keep their defaults: a record of 110,
// 25 sets only the first two.
FiveCard LoadTwoToFive(std::string_view app, std::string_view key, const FiveCard& defaults) {
    FiveCard result = defaults;
    std::array<std::uint32_t, 5> v5{};
    std::array<std::uint32_t, 4> v4{};
    std::array<std::uint32_t, 3> v3{};
    std::array<std::uint32_t, 2> v2{};
    if (RProfstore::INIFetch(app, key, v5)) {
        result = v5;
    } else if (RProfstore::INIFetch(app, key, v4)) {
        std::copy(v4.begin(), v4.end(), result.begin());
    } else if (RProfstore::INIFetch(app, key, v3)) {
        std::copy(v3.begin(), v3.end(), result.begin());
    } else if (RProfstore::INIFetch(app, key, v2)) {
        std::copy(v2.begin(), v2.end(), result.begin());
    }
    // Larger values are cut to the limit of the number fields, so 70000 becomes 65535.
    for (auto& e : result) e = std::min<std::uint32_t>(e, 65535);
    return result;
}

Page::Page() {
    for (int id : SUPage1::TextFields) {
        if (id == ID::Language || id == ID::MailRoot) DeclareText(id);
        else DeclareNumber(id, 0, 65535);
    }
    for (int id : SUPage1::CheckBoxes) DeclareCheck(id);
    if (CurrentPtr() == nullptr) CurrentPtr() = this;
}

Page::~Page() {
    if (CurrentPtr() == this) CurrentPtr() = nullptr;
}

std::string Page::FieldName(int id) const { return Name(id); }

// Each of the first four services adds its user limit only while its bit is set. With 3 output
// threads, enable 3 and limits of 10 and 20 for the first two, the count is 3 + 12 + 10 + 20 = 45.
// Bit 16 adds nothing of its own.
void Page::CountThreads(std::uint32_t enable, const FiveCard& maxUsers) {
    std::uint32_t count = outputThreadCount_ + 12;
    for (int i = 0; i < 4; ++i)
        if (enable & (1u << i)) count += maxUsers[static_cast<std::size_t>(i)];
    if (count != threadCount_) {
        threadCount_ = count;
        Changed(ID::Threads);
    }
}

void Page::Load() {
    // A profile that cannot be read is never replaced: show the defaults,
    // but let nothing be edited or stored.
    SetReadOnly(!KVSINI::OpenINIFile());
    switch_ = false;
    // This must come before any record is read. A leftover journal is written out here, so the
    // test of the first port below sees the finished order and does not swap the records a second
    // time.
    if (!ReadOnly()) CompleteConversion();

    oldServerPort_ = LoadTwoToFive(ServerApp, "ServerPort", DefaultPorts);
    FiveCard p = oldServerPort_;
    // The old record order was SMTP, POP3, IMAP, submission.
    if (p[0] == 25) {
        switch_ = true;
        // The page works in the order POP3, SMTP, submission, IMAP, POP3S. A full old record of
        // 25, 110, 143, 587, 995 becomes 110, 25, 587, 143, 995. Only memory changes here; switch_
        // tells the later steps to swap their records too, and StoreUserNumbers to rewrite the
        // profile.
        std::swap(p[0], p[1]);
        std::swap(p[2], p[3]);
    }
    oldServerPort_ = p;
    imap_.port = p[3];
    SetText(ID::POP3Port, Misc::CardText(p[0]));
    SetText(ID::SMTPPort, Misc::CardText(p[1]));
    SetText(ID::SubmissionPort, Misc::CardText(p[2]));
    SetText(ID::POP3SPort, Misc::CardText(p[4]));

    oldTimeout_ = LoadTwoToFive(ServerApp, "TimeOut", DefaultTimeouts);
    FiveCard t = oldTimeout_;
    if (switch_) {
        std::swap(t[0], t[1]);
        std::swap(t[2], t[3]);
    }
    oldTimeout_ = t;
    SetText(ID::POP3Timeout, Misc::CardText(t[0]));
    SetText(ID::SMTPTimeout, Misc::CardText(t[1]));
    SetText(ID::SubmissionTimeout, Misc::CardText(t[2]));
    imap_.timeout = t[3];

    maxUsers_ = LoadTwoToFive(ServerApp, "MaxUsers", DefaultMaxUsers);
    if (switch_) {
        std::swap(maxUsers_[0], maxUsers_[1]);
        std::swap(maxUsers_[2], maxUsers_[3]);
    }
    oldMaxUsers_ = maxUsers_;
    SetText(ID::POP3MaxUsers, Misc::CardText(maxUsers_[0]));
    SetText(ID::SMTPMaxUsers, Misc::CardText(maxUsers_[1]));
    SetText(ID::SubmissionMaxUsers, Misc::CardText(maxUsers_[2]));
    imap_.maxUsers = maxUsers_[3];

    std::uint32_t enable = 1;
    if (!RProfstore::INIGetCard(ServerApp, "Enable", enable)) enable = 1;
    if (switch_) {
        std::uint32_t old = enable;
        // The bits are swapped in the same pairs as the records: 0 with 1, and 2 with 3. An old
        // word of 5, for SMTP and IMAP, becomes 2 + 8 = 10.
        enable = ((old >> 1) & 1) | ((old & 1) << 1) | (((old >> 3) & 1) << 2) |
                 (((old >> 2) & 1) << 3);
    }
    servicesEnabled_ = enable;
    SetChecked(ID::POP3Enabled, enable & 1);
    SetChecked(ID::SMTPEnabled, enable & 2);
    SetChecked(ID::SubmissionEnabled, enable & 4);
    imap_.enabled = (enable & 8) != 0;
    SetChecked(ID::POP3SEnabled, enable & 16);

    std::string lang;
    if (RProfstore::INIGetString(ServerApp, "Language", lang, 32)) {
        SetText(ID::Language, lang);
        oldLanguage_ = lang;
    } else {
        // The field shows "en" while the remembered value is empty, so StoreData finds a
        // difference and writes the language into the profile.
        SetText(ID::Language, "en");
        oldLanguage_.clear();
    }

    std::string root;
    if (!RProfstore::INIGetString(ServerApp, "MailRoot", root, 511))
        root = RProfstore::MakeSubName(RProfstore::OurDirectory(), "MailRoot");
    root = StripOneSeparator(root);
    if (!root.empty()) {
        // The directory is made only when the profile could be read; otherwise the root shown may
        // be just the default.
        if (!ReadOnly()) RProfstore::MakeDirectory(root);
        // mailRoot_ always ends in a separator unless it is empty. Code that compares or moves
        // roots strips it first.
        mailRoot_ = root + RProfstore::SeparatorOf(root);
    } else {
        mailRoot_.clear();
    }
    SetText(ID::MailRoot, mailRoot_);

    std::uint8_t md = 0;
    if (!RProfstore::INIFetch(ServerApp, "MultiDomainEnabled", md)) md = 0;
    oldMultiDomainEnabled_ = md != 0;
    SetChecked(ID::MultiDomain, oldMultiDomainEnabled_);

    KVSINI::CloseINIFile();
    // Load counts directly, since StoreUserNumbers does nothing until the load is complete.
    CountThreads(enable, maxUsers_);
}

// The POP3 limit fills both the first and the last element. The IMAP limit has no field on this
// page and comes from imap_.
FiveCard Page::MaxUsersRecord() const {
    // An invalid field keeps its stored value; the valid ones beside it count.
    auto field = [this](int id, std::uint32_t stored) {
        auto n = Misc::CheckedCard16(Text(id));
        return n ? *n : stored;
    };
    std::uint32_t pop3 = field(ID::POP3MaxUsers, maxUsers_[0]);
    return {pop3, field(ID::SMTPMaxUsers, maxUsers_[1]), field(ID::SubmissionMaxUsers, maxUsers_[2]),
            imap_.maxUsers, pop3};
}

// The weights match the bits read in Load: POP3 1, SMTP 2, submission 4, IMAP 8, POP3S 16. POP3,
// SMTP and IMAP together give 11.
std::uint32_t Page::EnableWord() const {
    return (Checked(ID::POP3Enabled) ? 1u : 0u) + (Checked(ID::SMTPEnabled) ? 2u : 0u) +
           (Checked(ID::SubmissionEnabled) ? 4u : 0u) + (Checked(ID::POP3SEnabled) ? 16u : 0u) +
           (imap_.enabled ? 8u : 0u);
}

// The four records of a profile in the old order are rewritten together: a
// journal of the new records goes first, then the records, then the journal
// is removed. A load that finds the journal completes the conversion, so the
// records are never left in two orders.
bool Page::ConvertServiceOrder(const FiveCard& maxUsers, std::uint32_t enable) {
    FiveCard ports = oldServerPort_, timeouts = oldTimeout_;
    timeouts[4] = timeouts[0];
    // The layout is ports in 0 to 4, timeouts in 5 to 9, limits in 10 to 14 and the enable word in
    // 15. ApplyConversion takes it apart by the same positions.
    std::array<std::uint32_t, 16> journal{};
    std::copy(ports.begin(), ports.end(), journal.begin());
    std::copy(timeouts.begin(), timeouts.end(), journal.begin() + 5);
    std::copy(maxUsers.begin(), maxUsers.end(), journal.begin() + 10);
    journal[15] = enable;
    if (!RProfstore::INIPut(ServerApp, ConversionKey, journal)) return false;
    if (!ApplyConversion(journal)) return false;
    switch_ = false;
    return true;
}

bool Page::ApplyConversion(const std::array<std::uint32_t, 16>& journal) {
    FiveCard ports, timeouts, maxUsers;
    std::copy(journal.begin(), journal.begin() + 5, ports.begin());
    std::copy(journal.begin() + 5, journal.begin() + 10, timeouts.begin());
    std::copy(journal.begin() + 10, journal.begin() + 15, maxUsers.begin());
    std::uint32_t enable = journal[15];
    // The order matters: the journal key is deleted last, and a failed write ends the chain before
    // that. The journal then stays in the profile, and since it holds whole records, writing it
    // again gives the same result. The members change only when everything has succeeded.
    if (!RProfstore::INIPut(ServerApp, "ServerPort", ports) || !RProfstore::INIPut(ServerApp, "TimeOut", timeouts) ||
        !RProfstore::INIPut(ServerApp, "MaxUsers", maxUsers) || !RProfstore::INIPut(ServerApp, "Enable", enable) ||
        !RProfstore::INIDeleteKey(ServerApp, ConversionKey))
        return false;
    oldServerPort_ = ports;
    oldTimeout_ = timeouts;
    maxUsers_ = maxUsers;
    servicesEnabled_ = enable;
    return true;
}

void Page::CompleteConversion() {
    std::array<std::uint32_t, 16> journal{};
    if (RProfstore::INIFetch(ServerApp, ConversionKey, journal)) ApplyConversion(journal);
}

// Limits and enable bits are stored as soon as they are edited, and the thread count is brought up
// to date with them. A profile still in the old order is converted first.
void Page::StoreUserNumbers() {
    if (!LoadCompleted() || ReadOnly()) return;
    FiveCard record = MaxUsersRecord();
    std::uint32_t enable = EnableWord();
    if (switch_) {
        KVSINI::OpenINIFile();
        ConvertServiceOrder(record, enable);
        KVSINI::CloseINIFile();
    }
    // After a successful conversion switch_ is false and the members already equal the record, so
    // nothing is written twice. After a failed one switch_ is still true, and both tests hold back
    // writes that would mix the two orders. The fifth element is not compared because it repeats
    // the first.
    bool needMax = !switch_ && !std::equal(record.begin(), record.begin() + 4, maxUsers_.begin());
    bool needEnable = !switch_ && enable != servicesEnabled_;

    if (needMax || needEnable) {
        KVSINI::OpenINIFile();
        if (needMax && RProfstore::INIPut(ServerApp, "MaxUsers", record)) maxUsers_ = record;
        if (needEnable && RProfstore::INIPut(ServerApp, "Enable", enable)) servicesEnabled_ = enable;
        KVSINI::CloseINIFile();
    }

    CountThreads(enable, record);
}

PageModel::Reaction Page::OnEdit(int id) {
    using PageModel::Reaction;
    // Limits and services are stored at once, while edited ports and timeouts wait for StoreData.
    switch (id) {
        case ID::SMTPMaxUsers:
        case ID::POP3MaxUsers:
        case ID::SubmissionMaxUsers:
        case ID::SMTPEnabled:
        case ID::POP3Enabled:
        case ID::SubmissionEnabled:
            StoreUserNumbers();
            return Reaction::None;
        case ID::Language:
            if (CommonSettings::ChangeLanguageTo(Text(ID::Language).substr(0, 32)))
                return Reaction::LanguageChanged;
            return Reaction::None;
        case ID::MultiDomain:
            // The frame moves the users and records the mode; it puts the
            // box back when the switch is refused.
            return Reaction::ModeSwitch;
        default:
            return Reaction::None;
    }
}

// For the timeouts lastId equals ids[0], so the fifth element repeats the first. For the ports it
// is the POP3S field, which has a value of its own and falls back to stored[4].
FiveCard Page::ReadFive(const std::array<int, 3>& ids, std::uint32_t imapValue, int lastId,
                        const FiveCard& stored) const {
    // An invalid field keeps its stored element; the others take their edits.
    auto field = [this](int id, std::uint32_t old) {
        auto n = Misc::CheckedCard16(Text(id));
        return n ? *n : old;
    };
    std::uint32_t first = field(ids[0], stored[0]);
    return {first, field(ids[1], stored[1]), field(ids[2], stored[2]), imapValue,
            lastId == ids[0] ? first : field(lastId, stored[4])};
}

// False means that something was not stored, but the valid parts are still written: an invalid
// port is reported and keeps its old value while the ports beside it are saved.
bool Page::StoreData(bool multidomain) {
    if (!LoadCompleted() || ReadOnly()) return false;
    // This goes first because it may convert an old profile. Ports and timeouts can be written by
    // themselves only after that, when switch_ is false.
    StoreUserNumbers();
    bool ok = true;
    for (int id : InvalidFields()) {
        BadNumber(Name(id), Text(id));
        ok = false;
    }
    KVSINI::OpenINIFile();

    if (!switch_) {
        FiveCard ports = ReadFive({ID::POP3Port, ID::SMTPPort, ID::SubmissionPort}, imap_.port,
                                  ID::POP3SPort, oldServerPort_);
        if (ports != oldServerPort_) {
            if (RProfstore::INIPut(ServerApp, "ServerPort", ports))
                oldServerPort_ = ports;
            else
                ok = false;
        }
        FiveCard timeouts = ReadFive({ID::POP3Timeout, ID::SMTPTimeout, ID::SubmissionTimeout},
                                     imap_.timeout, ID::POP3Timeout, oldTimeout_);
        if (timeouts != oldTimeout_) {
            if (RProfstore::INIPut(ServerApp, "TimeOut", timeouts))
                oldTimeout_ = timeouts;
            else
                ok = false;
        }
    } else {
        ok = false;  // the conversion could not be written; reported by the access layer
    }

    std::string lang = Text(ID::Language).substr(0, 32);
    if (lang != oldLanguage_) {
        if (RProfstore::INIPutString(ServerApp, "Language", lang))
            oldLanguage_ = lang;
        else
            ok = false;
    }

    // The root is settled before the directories below are made, so after a refused move they
    // belong to the old root, not to the text that was typed.
    std::string root = CurrentMailRoot();
    KVSINI::CloseINIFile();

    if (!root.empty()) {
        if (!multidomain && checkUserDirectories) checkUserDirectories(root);
        if (!RProfstore::MakeDirectory(RProfstore::MakeSubName(root, "forward"))) ok = false;
    }
    RememberShown();
    return ok && !RProfstore::HasFailures();
}

// Moves the mail if the field names another root and returns the root that holds from then on. An
// empty or refused root leaves mailRoot_ alone, and the field is set back to it. Without an old
// root there is nothing to move, and the new one is simply taken over.
std::string Page::CurrentMailRoot() {
    if (ReadOnly()) return mailRoot_;
    std::string oldRoot = StripOneSeparator(mailRoot_);
    std::string newRoot = StripOneSeparator(Trim(Text(ID::MailRoot)));
    // Both sides are without their trailing separator, so typing "/mail" for "/mail/" does not
    // start a move.
    if (newRoot != oldRoot) {
        if (newRoot.empty()) {
            RProfstore::ReportFailure(MailRootProblem(mailRoot_, newRoot));
        } else if (oldRoot.empty() || MoveMailRoot(oldRoot, newRoot)) {
            mailRoot_ = newRoot + RProfstore::SeparatorOf(newRoot);
        }
    }
    SetText(ID::MailRoot, mailRoot_);
    Changed(ID::MailRoot);
    KVSINI::OpenINIFile();
    // Written even if nothing changed, so a root that came from the default becomes explicit in
    // the profile.
    RProfstore::INIPutString(ServerApp, "MailRoot", mailRoot_);
    KVSINI::CloseINIFile();
    return mailRoot_;
}

void Page::OutputThreadCountIs(std::uint32_t count) {
    if (count != outputThreadCount_) {
        outputThreadCount_ = count;
        // Called for its recount. Before the load is complete it returns at once, but the number
        // is kept and Load counts with it.
        StoreUserNumbers();
    }
}

IMAPParameters Page::GetIMAPParameters() const { return imap_; }

// The IMAP limit and enable bit are stored now; the port and timeout stay in imap_ until StoreData
// writes them with the other services.
void Page::SetIMAPParameters(const IMAPParameters& p) {
    imap_ = p;
    StoreUserNumbers();
}

namespace {

// What a tree move did so far, so that a failure can be undone.
struct MoveLog {
    std::vector<std::pair<std::string, std::string>> files;  // from, to
    std::vector<std::string> madeDirs;                       // in the order made
    std::vector<std::string> sourceDirs;                     // parents before children
};

// Files move one at a time and each is logged after its move, so on failure the log describes just
// what was done. A target that already existed is not logged as made, which keeps UndoMove from
// deleting it.
bool MoveTree(const std::string& source, const std::string& target, MoveLog& log) {
    if (!RProfstore::Exists(target)) {
        if (!RProfstore::MakeDirectory(target)) return false;
        log.madeDirs.push_back(target);
    }
    // Logged before the recursion, so that reading the list backwards gives children before their
    // parents.
    log.sourceDirs.push_back(source);
    for (const auto& name : ListNames(source, false)) {
        std::string from = RProfstore::MakeSubName(source, name);
        std::string to = RProfstore::MakeSubName(target, name);
        if (!RProfstore::MoveFile(from, to)) return false;
        log.files.emplace_back(from, to);
    }
    for (const auto& name : ListNames(source, true))
        if (!MoveTree(RProfstore::MakeSubName(source, name), RProfstore::MakeSubName(target, name),
                      log))
            return false;
    return true;
}

// Puts every moved file back and removes the directories the move made.
// Returns the files that could not be put back.
std::vector<std::string> UndoMove(const MoveLog& log) {
    std::vector<std::string> stranded;
    // Files go back before the made directories are deleted, as those must be empty by then. The
    // directories are taken in reverse, because a parent was made before its children.
    for (auto it = log.files.rbegin(); it != log.files.rend(); ++it)
        if (!RProfstore::MoveFile(it->second, it->first)) stranded.push_back(it->second);
    for (auto it = log.madeDirs.rbegin(); it != log.madeDirs.rend(); ++it)
        RProfstore::DeleteDirectory(*it);
    return stranded;
}

}  // namespace

// All or nothing for the files: a failed move is undone and gives false. False can also mean that
// everything moved but a source directory could not be deleted.
bool MoveSubtree(const std::string& source, const std::string& target) {
    MoveLog log;
    if (!MoveTree(source, target, log)) {
        UndoMove(log);
        return false;
    }
    // The sources are removed only once everything has moved.
    bool ok = true;
    for (auto it = log.sourceDirs.rbegin(); it != log.sourceDirs.rend(); ++it)
        ok = RProfstore::DeleteDirectory(*it) && ok;
    return ok;
}

namespace {

bool Empty(const std::string& dir) { return ListNames(dir, false).empty() && ListNames(dir, true).empty(); }

// The tree moves file by file toward the run's direction; a file already
// moved is no longer in the source, so a run taken up again moves the
// rest. MailRoot names the target once everything is there.
ChangeJournal::Progress ConvergeMailRoot(const ChangeJournal::Record& rec) {
    const bool fwd = rec.direction == ChangeJournal::Direction::Forward;
    // With a as the old root and b as the new one, a forward run moves a to b and any other
    // direction moves b to a.
    const std::string from = fwd ? rec.a : rec.b, to = fwd ? rec.b : rec.a;
    ChangeJournal::Progress p;
    // If the source is already gone, only the MailRoot entry is left to write, so a run that
    // stopped between the two steps can be finished.
    if (RProfstore::Exists(from)) {
        MoveLog log;
        if (!MoveTree(from, to, log)) {
            // Nothing is undone here, unlike in MoveSubtree. Files already moved stay at the
            // target, and the entries still at the top of the source are listed as stuck.
            p.ok = false;
            for (const auto& name : ListNames(from, false)) p.stuck.push_back(RProfstore::MakeSubName(from, name));
            for (const auto& name : ListNames(from, true)) p.stuck.push_back(RProfstore::MakeSubName(from, name));
            return p;
        }
        // Directories go children first; a leftover empty one is harmless.
        for (auto it = log.sourceDirs.rbegin(); it != log.sourceDirs.rend(); ++it)
            if (Empty(*it)) RProfstore::DeleteDirectory(*it);
    }
    KVSINI::OpenINIFile();
    const bool written = RProfstore::INIPutString(ServerApp, "MailRoot", to + RProfstore::SeparatorOf(to));
    KVSINI::CloseINIFile();
    if (!written) {
        p.ok = false;
        p.why = Remote::Text("Page1.rootnotstored", "The mail has moved, but MailRoot could not be written");
    }
    return p;
}

}  // namespace

// Gives the reason why a move must not start, or an empty string. It changes nothing itself. Equal
// roots and a missing old root are no problem, since no file would have to move.
std::string MailRootProblem(const std::string& oldRoot, const std::string& newRoot) {
    std::string from = StripOneSeparator(oldRoot), to = StripOneSeparator(Trim(newRoot));
    if (to.empty())
        return Remote::Text("Page1.emptyroot", "The mail root may not be empty; it stays ") + oldRoot;
    if (from.empty() || from == to) return {};
    if (IsInside(to, from))
        return Remote::Text("Page1.rootinside", "The new mail root lies inside the old one; nothing was moved: ") +
               to;
    if (!RProfstore::Exists(from)) return {};
    // An undo must know what was moved: a new root that already holds
    // something would mix with the old tree.
    if (RProfstore::Exists(to) && !Empty(to))
        return Remote::Text("Page1.rootnotempty", "The new mail root is not empty; nothing was moved: ") + to;
    return {};
}

// True means that the caller may take newRoot as the mail root, which includes the cases where
// nothing had to be moved.
bool MoveMailRoot(const std::string& oldRoot, const std::string& newRoot) {
    std::string from = StripOneSeparator(oldRoot), to = StripOneSeparator(newRoot);
    if (from.empty() || from == to) return true;
    if (const std::string problem = MailRootProblem(oldRoot, newRoot); !problem.empty()) {
        RProfstore::ReportFailure(problem);
        return false;
    }
    if (!RProfstore::Exists(from)) return true;
    ChangeJournal::Record rec;
    rec.kind = ChangeJournal::Kind::MailRoot;
    rec.mailRoot = from;
    rec.a = from;
    rec.b = to;
    // The record is handed to the journal before the first file moves, and if Begin returns
    // anything but a false value, no file is touched. Otherwise an interrupted move could not be
    // taken up again by ResumeMailRootMove.
    if (ChangeJournal::Begin(rec)) return false;
    auto outcome = ChangeJournal::Drive(rec, ConvergeMailRoot, false);
    return outcome.ok;
}

ChangeJournal::Outcome ResumeMailRootMove(const ChangeJournal::Record& rec) {
    return ChangeJournal::Drive(rec, ConvergeMailRoot, true);
}

Page* Current() { return CurrentPtr(); }

}  // namespace SUPage1
