// Basic settings page: loading, checking and storing its keys, and the mail-root move.
#include "SUPage1.h"

#include <algorithm>

#include "CommonSettings.h"
#include "KVSINI.h"
#include "Misc.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SetupStrings.h"

namespace SUPage1 {

namespace {

constexpr std::string_view SYS = "$SYS";

using SetupStrings::Trim;
std::string StripOneSeparator(std::string_view s) { return SetupStrings::WithoutTrailingSeparator(s); }

// newRoot lies inside oldRoot (both without trailing separator).
bool IsInside(const std::string& newRoot, const std::string& oldRoot) {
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

std::string Name(int id) {
    switch (id) {
        case ID::SMTPPort: return "SMTP port";
        case ID::SMTPTimeout: return "SMTP timeout";
        case ID::SMTPMaxUsers: return "SMTP max users";
        case ID::POP3Port: return "POP3 port";
        case ID::POP3Timeout: return "POP3 timeout";
        case ID::POP3MaxUsers: return "POP3 max users";
        case ID::POP3SPort: return "POP3S port";
        case ID::SubmissionPort: return "submission port";
        case ID::SubmissionTimeout: return "submission timeout";
        case ID::SubmissionMaxUsers: return "submission max users";
        default: return std::to_string(id);
    }
}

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

Page*& CurrentPtr() {
    static Page* p = nullptr;
    return p;
}

}  // namespace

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
    KVSINI::OpenINIFile();

    oldServerPort_ = LoadTwoToFive(SYS, "ServerPort", DefaultPorts);
    FiveCard p = oldServerPort_;
    // The old record order was SMTP, POP3, IMAP, submission.
    if (p[0] == 25) {
        switch_ = true;
        std::swap(p[0], p[1]);
        std::swap(p[2], p[3]);
    }
    imap_.port = p[3];
    SetText(ID::POP3Port, Misc::CardText(p[0]));
    SetText(ID::SMTPPort, Misc::CardText(p[1]));
    SetText(ID::SubmissionPort, Misc::CardText(p[2]));
    SetText(ID::POP3SPort, Misc::CardText(p[4]));

    oldTimeout_ = LoadTwoToFive(SYS, "TimeOut", DefaultTimeouts);
    FiveCard t = oldTimeout_;
    if (switch_) {
        std::swap(t[0], t[1]);
        std::swap(t[2], t[3]);
    }
    SetText(ID::POP3Timeout, Misc::CardText(t[0]));
    SetText(ID::SMTPTimeout, Misc::CardText(t[1]));
    SetText(ID::SubmissionTimeout, Misc::CardText(t[2]));
    imap_.timeout = t[3];

    maxUsers_ = LoadTwoToFive(SYS, "MaxUsers", DefaultMaxUsers);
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
    if (!RProfstore::INIGetCard(SYS, "Enable", enable)) enable = 1;
    if (switch_) {
        std::uint32_t old = enable;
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
    if (RProfstore::INIGetString(SYS, "Language", lang, 32)) {
        SetText(ID::Language, lang);
        oldLanguage_ = lang;
    } else {
        SetText(ID::Language, "en");
        oldLanguage_.clear();
    }

    std::string root;
    if (!RProfstore::INIGetString(SYS, "MailRoot", root, 511))
        root = RProfstore::MakeSubName(RProfstore::OurDirectory(), "MailRoot");
    root = StripOneSeparator(root);
    if (!root.empty()) {
        RProfstore::MakeDirectory(root);
        mailRoot_ = root + RProfstore::SeparatorOf(root);
    } else {
        mailRoot_.clear();
    }
    SetText(ID::MailRoot, mailRoot_);

    std::uint8_t md = 0;
    if (!RProfstore::INIFetch(SYS, "MultiDomainEnabled", md)) md = 0;
    oldMultiDomainEnabled_ = md != 0;
    SetChecked(ID::MultiDomain, oldMultiDomainEnabled_);

    KVSINI::CloseINIFile();
    CountThreads(enable, maxUsers_);
}

void Page::StoreUserNumbers() {
    if (!LoadCompleted()) return;
    auto m0 = Misc::CheckedCard16(Text(ID::POP3MaxUsers));
    auto m1 = Misc::CheckedCard16(Text(ID::SMTPMaxUsers));
    auto m2 = Misc::CheckedCard16(Text(ID::SubmissionMaxUsers));
    bool valid = m0 && m1 && m2;
    FiveCard record = maxUsers_;
    if (valid) record = {*m0, *m1, *m2, imap_.maxUsers, *m0};
    bool needMax = valid && (switch_ || !std::equal(record.begin(), record.begin() + 4,
                                                    maxUsers_.begin()));

    std::uint32_t enable = (Checked(ID::POP3Enabled) ? 1u : 0u) +
                           (Checked(ID::SMTPEnabled) ? 2u : 0u) +
                           (Checked(ID::SubmissionEnabled) ? 4u : 0u) +
                           (Checked(ID::POP3SEnabled) ? 16u : 0u) + (imap_.enabled ? 8u : 0u);
    bool needEnable = switch_ || enable != servicesEnabled_;

    if (needMax || needEnable) {
        KVSINI::OpenINIFile();
        if (needMax && RProfstore::INIPut(SYS, "MaxUsers", record)) maxUsers_ = record;
        if (needEnable && RProfstore::INIPut(SYS, "Enable", enable)) servicesEnabled_ = enable;
        KVSINI::CloseINIFile();
    }

    CountThreads(enable, record);
}

PageModel::Reaction Page::OnEdit(int id) {
    using PageModel::Reaction;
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
            return Reaction::ModeSwitch;
        default:
            return Reaction::None;
    }
}

bool Page::ReadFive(const std::array<int, 3>& ids, std::uint32_t imapValue, int lastId,
                    FiveCard& out) {
    std::array<std::uint32_t, 4> v{};
    bool ok = true;
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = Misc::CheckedCard16(Text(ids[i]));
        if (!n) {
            BadNumber(Name(ids[i]), Text(ids[i]));
            ok = false;
        } else {
            v[i] = *n;
        }
    }
    auto last = Misc::CheckedCard16(Text(lastId));
    if (!last) {
        if (lastId != ids[0]) BadNumber(Name(lastId), Text(lastId));
        ok = false;
    } else {
        v[3] = *last;
    }
    out = {v[0], v[1], v[2], imapValue, v[3]};
    return ok;
}

bool Page::StoreData(bool multidomain) {
    StoreUserNumbers();
    bool ok = true;
    for (int id : {ID::POP3MaxUsers, ID::SMTPMaxUsers, ID::SubmissionMaxUsers}) {
        if (!Misc::CheckedCard16(Text(id))) {
            BadNumber(Name(id), Text(id));
            ok = false;
        }
    }
    KVSINI::OpenINIFile();

    FiveCard ports;
    if (ReadFive({ID::POP3Port, ID::SMTPPort, ID::SubmissionPort}, imap_.port, ID::POP3SPort, ports)) {
        if (switch_ || ports != oldServerPort_) {
            if (RProfstore::INIPut(SYS, "ServerPort", ports))
                oldServerPort_ = ports;
            else
                ok = false;
        }
    } else {
        ok = false;
    }

    FiveCard timeouts;
    if (ReadFive({ID::POP3Timeout, ID::SMTPTimeout, ID::SubmissionTimeout}, imap_.timeout,
                 ID::POP3Timeout, timeouts)) {
        if (switch_ || timeouts != oldTimeout_) {
            if (RProfstore::INIPut(SYS, "TimeOut", timeouts))
                oldTimeout_ = timeouts;
            else
                ok = false;
        }
    } else {
        ok = false;
    }

    std::string lang = Text(ID::Language).substr(0, 32);
    if (lang != oldLanguage_) {
        if (RProfstore::INIPutString(SYS, "Language", lang))
            oldLanguage_ = lang;
        else
            ok = false;
    }

    std::string root = CurrentMailRoot();

    bool md = Checked(ID::MultiDomain);
    if (md != oldMultiDomainEnabled_) {
        std::uint8_t b = md ? 1 : 0;
        if (RProfstore::INIPut(SYS, "MultiDomainEnabled", b))
            oldMultiDomainEnabled_ = md;
        else
            ok = false;
    }
    KVSINI::CloseINIFile();

    if (!root.empty()) {
        if (!multidomain && checkUserDirectories) checkUserDirectories(root);
        if (!RProfstore::MakeDirectory(RProfstore::MakeSubName(root, "forward"))) ok = false;
    }
    RememberShown();
    return ok && !RProfstore::HasFailures();
}

std::string Page::CurrentMailRoot() {
    std::string oldRoot = StripOneSeparator(mailRoot_);
    std::string newRoot = StripOneSeparator(Trim(Text(ID::MailRoot)));
    if (newRoot != oldRoot) {
        if (newRoot.empty()) {
            RProfstore::ReportFailure(
                Remote::Text("Page1.emptyroot", "The mail root may not be empty; it stays ") +
                mailRoot_);
        } else if (oldRoot.empty() || MoveMailRoot(oldRoot, newRoot)) {
            mailRoot_ = newRoot + RProfstore::SeparatorOf(newRoot);
        }
    }
    SetText(ID::MailRoot, mailRoot_);
    Changed(ID::MailRoot);
    KVSINI::OpenINIFile();
    RProfstore::INIPutString(SYS, "MailRoot", mailRoot_);
    KVSINI::CloseINIFile();
    return mailRoot_;
}

void Page::OutputThreadCountIs(std::uint32_t count) {
    if (count != outputThreadCount_) {
        outputThreadCount_ = count;
        StoreUserNumbers();
    }
}

IMAPParameters Page::GetIMAPParameters() const { return imap_; }

void Page::SetIMAPParameters(const IMAPParameters& p) {
    imap_ = p;
    StoreUserNumbers();
}

bool MoveSubtree(const std::string& source, const std::string& target) {
    if (!RProfstore::MakeDirectory(target)) return false;
    for (const auto& name : ListNames(source, false))
        if (!RProfstore::MoveFile(RProfstore::MakeSubName(source, name),
                                  RProfstore::MakeSubName(target, name)))
            return false;
    for (const auto& name : ListNames(source, true))
        if (!MoveSubtree(RProfstore::MakeSubName(source, name),
                         RProfstore::MakeSubName(target, name)))
            return false;
    return RProfstore::DeleteDirectory(source);
}

bool MoveMailRoot(const std::string& oldRoot, const std::string& newRoot) {
    std::string from = StripOneSeparator(oldRoot), to = StripOneSeparator(newRoot);
    if (from.empty() || from == to) return true;
    if (IsInside(to, from)) {
        RProfstore::ReportFailure(
            Remote::Text("Page1.rootinside",
                         "The new mail root lies inside the old one; nothing was moved: ") +
            to);
        return false;
    }
    if (!RProfstore::Exists(from)) return true;
    if (!MoveSubtree(from, to)) {
        RProfstore::ReportFailure(
            Remote::Text("Page1.movefailed",
                         "The mail root could not be moved completely; it stays ") +
            from);
        return false;
    }
    return true;
}

Page* Current() { return CurrentPtr(); }

}  // namespace SUPage1
