// Basic settings page: ports, time-outs, user limits and enabling of the five
// services, the server's language, the mail root and the multi-domain switch.
// No window code: the window layer shows the fields and reports edits.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ChangeJournal.h"
#include "PageModel.h"

namespace SUPage1 {

// Service order of every five-element record and of the bits of Enable.
enum Service { POP3 = 0, SMTP = 1, Submission = 2, IMAP = 3, POP3S = 4 };
using FiveCard = std::array<std::uint32_t, 5>;

inline constexpr FiveCard DefaultPorts = {110, 25, 587, 143, 995};
inline constexpr FiveCard DefaultTimeouts = {120, 120, 120, 0, 120};
inline constexpr FiveCard DefaultMaxUsers = {10, 10, 10, 0, 10};

// Control identifiers of dialogue 300.
namespace ID {
inline constexpr int SMTPEnabled = 304, POP3Enabled = 305, SubmissionEnabled = 306;
inline constexpr int SMTPPort = 312, SMTPTimeout = 308, SMTPMaxUsers = 309;
inline constexpr int POP3Port = 316, POP3Timeout = 319, POP3MaxUsers = 318;
inline constexpr int POP3SPort = 336, POP3SEnabled = 334;
inline constexpr int SubmissionPort = 328, SubmissionTimeout = 327, SubmissionMaxUsers = 326;
inline constexpr int Language = 325, MailRoot = 322, MultiDomain = 333, Threads = 332;
}  // namespace ID

// The entry fields and check boxes, by control identifier.
inline constexpr std::array<int, 12> TextFields = {312, 308, 309, 316, 319, 318,
                                                   336, 328, 327, 326, 325, 322};
inline constexpr std::array<int, 5> CheckBoxes = {304, 305, 306, 334, 333};

struct IMAPParameters {
    std::uint32_t port = 143, timeout = 0, maxUsers = 0;
    bool enabled = false;
};

class Page : public PageModel::Model {
public:
    Page();
    ~Page() override;

    // Rewrites MaxUsers and Enable where they changed; updates the thread
    // count (views are told through Changed(ID::Threads)).
    void StoreUserNumbers();
    std::uint32_t ThreadCount() const { return threadCount_; }

    // Writes everything that differs from what was loaded. `multidomain` is
    // the frame's current mode. False when something could not be stored
    // (the reasons are reported through RProfstore's failure list).
    bool StoreData(bool multidomain);
    // In the mode the page's box shows.
    bool StoreData() override { return StoreData(Checked(ID::MultiDomain)); }

    // Commits the typed mail root (moving the old tree when it changed) and
    // returns it with its trailing separator.
    std::string CurrentMailRoot();

    void OutputThreadCountIs(std::uint32_t count);
    IMAPParameters GetIMAPParameters() const;
    void SetIMAPParameters(const IMAPParameters& p);
    bool POP3Senabled() const { return Checked(ID::POP3SEnabled); }

    // Single-domain mode: make sure every user has a mail directory (the user
    // page's work); set by the frame when that page exists.
    std::function<void(const std::string& mailroot)> checkUserDirectories;

    // State as loaded, for tests and the IMAP page.
    bool OldServiceOrder() const { return switch_; }

protected:
    void Load() override;
    PageModel::Reaction OnEdit(int id) override;
    std::string FieldName(int id) const override;

private:
    FiveCard ReadFive(const std::array<int, 3>& ids, std::uint32_t imapValue, int lastId,
                      const FiveCard& stored) const;
    FiveCard MaxUsersRecord() const;
    std::uint32_t EnableWord() const;
    bool ConvertServiceOrder(const FiveCard& maxUsers, std::uint32_t enable);
    bool ApplyConversion(const std::array<std::uint32_t, 16>& journal);
    void CompleteConversion();
    void CountThreads(std::uint32_t enable, const FiveCard& maxUsers);

    // Stored records in the new service order (converted when the profile
    // still holds the old one, see switch_).
    FiveCard oldServerPort_{}, oldTimeout_{}, maxUsers_{}, oldMaxUsers_{};
    std::uint32_t servicesEnabled_ = 0;
    IMAPParameters imap_;
    std::uint32_t outputThreadCount_ = 0;
    std::uint32_t threadCount_ = 0;
    std::string oldLanguage_;
    std::string mailRoot_;  // with trailing separator
    bool oldMultiDomainEnabled_ = false;
    bool switch_ = false;  // the profile still holds the old service order
};

// The new records of an old-order profile while they are being written:
// ports, time-outs, max users (five each) and the enable word.
inline constexpr std::string_view ConversionKey = "ServiceOrderConversion";

// LoadTwoToFive: 20, 16, 12 or 8 bytes; other sizes give the defaults.
// Elements clamped to 65535.
FiveCard LoadTwoToFive(std::string_view app, std::string_view key, const FiveCard& defaults);

// Moves every file and subdirectory of source into target (created) and
// removes source, on the machine whose profile is edited. Never replaces an
// existing file; stops at the first failure. True when all was moved.
bool MoveSubtree(const std::string& source, const std::string& target);

// The mail-root change: refuses a target inside the source or one that
// already holds files, moves the tree (nothing when the source is empty or
// missing) under a record of the change (ChangeJournal) and writes MailRoot
// as its last step. True when the new root may be recorded.
bool MoveMailRoot(const std::string& oldRoot, const std::string& newRoot);
// Why the mail root cannot change from oldRoot to newRoot (as typed), or
// empty when the change may go ahead; the move itself refuses the same.
std::string MailRootProblem(const std::string& oldRoot, const std::string& newRoot);
// Finishes or undoes a mail-root move an interrupted Setup recorded.
ChangeJournal::Outcome ResumeMailRootMove(const ChangeJournal::Record& rec);

// The basic page of the open main notebook (the first Page made while none
// was current), or null. Its window owns it; other pages and the frame
// reach it here.
Page* Current();

}  // namespace SUPage1
