// The users page's logic: the sorted list of a profile's users, adding,
// editing and deleting them, and the two profile-wide switches. Serves the
// master profile (single-domain mode) and one domain's profile alike.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "EditUser.h"
#include "PageModel.h"

namespace UserPage {

namespace ID {
inline constexpr int List = 402, Label = 404, Add = 403, Edit = 407, Delete = 405, Total = 408;
inline constexpr int IMAPForNewUsers = 409, SMTPAuthAllUsers = 410;
}  // namespace ID

class Page : public PageModel::Model {
public:
    // domain: empty for the master profile. The profile is the one KVSINI
    // names; the mail directories lie under KVSINI's mail root.
    explicit Page(std::string domain = {});

    // List entries, sorted; "*" before an inactive user.
    const std::vector<std::string>& Entries() const { return entries_; }
    std::size_t NumberOfUsers() const { return entries_.size(); }
    std::string UserDirectory() const;

    // An editor for an entry (empty: a new user), with the page's options.
    EditUser::Editor MakeEditor(std::string_view entry) const;
    // After the editor's commit was Written: the list follows.
    void UserEdited(const EditUser::Editor& editor, std::string_view oldEntry);
    // Deletes the user's record; an empty mail directory is removed, one
    // with mail is set aside (Message() says where). False, with the user
    // still listed, when the record could not be deleted.
    bool Delete(std::string_view entry);
    const std::string& Message() const { return message_; }

    // Writes the two switches where they differ from what was stored.
    bool SaveIMAPandAUTHFlags();
    // Makes "postmaster" when needed and a mail directory for every user
    // but those an unfinished change (ChangeJournal) is moving.
    void CheckUserDirectories(const std::string& userDirectory);
    // Stores the switches (the page goes away).
    void Close() { SaveIMAPandAUTHFlags(); }

protected:
    void Load() override;
    PageModel::Reaction OnEdit(int id) override;

private:
    void Insert(const std::string& entry);
    std::string domain_;
    std::vector<std::string> entries_;
    std::string message_;
    bool imapAsDefault_ = true, smtpAuthForAll_ = true;
};

}  // namespace UserPage
