// changedriver: runs one of Setup's multi-step changes (or the start's
// recovery) on a server directory, without a display, so that a test can
// run it in a child process and kill it (or the stand-in it talks to) at any
// rename. Prints the message the administrator would see.
//   changedriver DIR OP [ARGS...] [--remote PORT PASSWORD CLIENTDIR]
// OP: to-multi | to-single | encrypt | decrypt | rename-domain OLD NEW |
//     delete-domain NAME | rename-user DOMAIN OLD NEW | delete-user DOMAIN USER |
//     mailroot NEWROOT | start (recovery, then the directory check)
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "BigFrame.h"
#include "EditUser.h"
#include "KVSINI.h"
#include "PassEncrypt.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SUDomains.h"
#include "SUPage1.h"
#include "SetupTestHelpers.h"
#include "UserPage.h"
#include "UserStore.h"

namespace {

constexpr const char* Key = "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";

int Report(bool ok, const std::string& message) {
    std::cout << (ok ? "OK" : "FAILED") << "\n" << message << "\n";
    for (const auto& f : RProfstore::TakeFailures()) std::cout << "- " << f << "\n";
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string port, password, client;
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--remote" && i + 3 < args.size()) {
            port = args[i + 1];
            password = args[i + 2];
            client = args[i + 3];
            args.resize(i);
            break;
        }
    if (args.size() < 2) {
        std::cerr << "usage: changedriver DIR OP [ARGS...] [--remote PORT PASSWORD CLIENTDIR]\n";
        return 2;
    }
    const std::string dir = args[0], op = args[1];
    SetupTest::ResetModules();
    SUDomains::Reset();
    SUDomains::SetKeySource([](PassEncrypt::State& st, std::string&) {
        return PassEncrypt::SetInstallationKey(st, Key) == PassEncrypt::KeyStatus::ok;
    });
    std::string root;
    if (port.empty()) {
        if (::chdir(dir.c_str()) != 0) return 2;
        root = dir + "/MailRoot/";
    } else {
        if (::chdir(client.c_str()) != 0) return 2;
        if (!SetupTest::ConnectRemote(static_cast<std::uint16_t>(std::stoi(port)), password, dir)) {
            std::cout << "FAILED\nno connection\n";
            return 3;
        }
        RProfstore::SetRemote(true);
        root = "MailRoot/";
    }
    KVSINI::SetTNIMode(false);
    SUDomains::SetMasterININame("Kelvor", false);
    // The mail root the profile names, as the basic page would read it.
    {
        UserStore::Open o("");
        std::string stored;
        if (o.ok() && RProfstore::INIGetString("$SYS", "MailRoot", stored, 511) && !stored.empty()) root = stored;
    }
    KVSINI::SetMailroot(root);
    SUDomains::SetMailRoot(root);

    if (op == "start") {
        auto r = BigFrame::RecoverInterruptedChange();
        auto opening = BigFrame::PrepareProfile();
        if (!opening.multiDomain) {
            // Re-read: a recovered mail-root move names another root.
            UserStore::Open o("");
            std::string stored;
            if (o.ok() && RProfstore::INIGetString("$SYS", "MailRoot", stored, 511) && !stored.empty()) root = stored;
        }
        if (!opening.multiDomain) {
            UserPage::Page users;
            users.CheckUserDirectories(UserStore::UserDirectory(root, ""));
        }
        return Report(!r.pending, r.message);
    }
    BigFrame::PrepareProfile();
    {
        UserStore::Open o("");
        std::uint8_t b = 0;
        SUDomains::SetPasswordsEncrypted(o.ok() && RProfstore::INIFetch("$SYS", "PassEncr", b) && b != 0);
    }
    if (op == "to-multi" || op == "to-single") {
        auto r = BigFrame::SwitchMode(op == "to-multi", nullptr);
        return Report(r.ok, r.message);
    }
    if (op == "encrypt" || op == "decrypt") {
        auto r = SUDomains::ConvertPasswords(op == "encrypt");
        return Report(r.ok, r.message);
    }
    if (op == "rename-domain" && args.size() == 4) {
        auto r = SUDomains::RenameDomain(args[2], args[3]);
        return Report(r.ok, r.message);
    }
    if (op == "delete-domain" && args.size() == 3) {
        auto r = SUDomains::DeleteDomain(args[2]);
        return Report(r.ok, r.message);
    }
    if (op == "rename-user" && args.size() == 5) {
        const std::string domain = args[2] == "-" ? std::string() : args[2];
        KVSINI::SetDomain(domain);
        EditUser::Options o;
        o.domain = domain;
        EditUser::Editor ed(args[3], UserStore::UserDirectory(root, domain), o);
        if (!ed.Load()) return Report(false, "cannot load");
        auto rec = ed.Loaded();
        rec.name = args[4];
        auto outcome = ed.Commit(rec);
        return Report(outcome == EditUser::Editor::Outcome::Written, ed.Message());
    }
    if (op == "delete-user" && args.size() == 4) {
        const std::string domain = args[2] == "-" ? std::string() : args[2];
        KVSINI::SetDomain(domain);
        UserPage::Page page(domain);
        page.LoadValues();
        bool ok = page.Delete(args[3]);
        return Report(ok, page.Message());
    }
    if (op == "mailroot" && args.size() == 3) {
        bool ok = SUPage1::MoveMailRoot(root, args[2]);
        return Report(ok, {});
    }
    std::cerr << "changedriver: unknown operation " << op << "\n";
    return 2;
}
