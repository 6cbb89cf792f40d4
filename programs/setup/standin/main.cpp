// profileserver: the stand-in remote-profile server for tests and the demo.
#include <fstream>
#include <iostream>
#include <string>

#include "ProfileServer.h"
#include "Wipe.h"

namespace {

// Prints the help and returns 2, so a bad command line can be answered with "return Usage();" at
// any point. It goes to standard error because standard output carries the "listening on" line.
int Usage() {
    std::cerr << "usage: profileserver --root DIR (--password-file FILE | --password TEXT)\n"
                 "                     [--port N] [--bind ADDRESS] [--verbose] [--create-profiles]\n"
                 "  --port 0 picks a free port; the port is printed as\n"
                 "  \"listening on ADDRESS port N\". Default: 127.0.0.1 port 3560.\n"
                 "  --create-profiles: \"F\" on a missing .INI/.TNI file in an existing\n"
                 "  directory creates an empty profile (otherwise it is refused).\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ProfileServer::Options o;
    bool havePassword = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i onto the option's value, so the loop's own ++i then moves past it. Gives null
        // when the option is the last argument. The next argument is taken whatever it looks like,
        // even if it begins with "--".
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--root") {
            const char* v = value();
            if (!v) return Usage();
            o.root = v;
        } else if (a == "--port") {
            const char* v = value();
            if (!v) return Usage();
            std::string s = v;
            // Runs before std::stoul so that it cannot throw: only one to five digits get through.
            // "-1", which stoul would wrap to a huge number, stops here; "99999" passes and fails
            // the range check below.
            if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
                return Usage();
            unsigned long p = std::stoul(s);
            if (p > 65535) return Usage();
            o.port = static_cast<std::uint16_t>(p);
        } else if (a == "--bind") {
            const char* v = value();
            if (!v) return Usage();
            o.bindAddress = v;
        } else if (a == "--password") {
            const char* v = value();
            if (!v) return Usage();
            o.password = v;
            havePassword = true;
        } else if (a == "--password-file") {
            const char* v = value();
            if (!v) return Usage();
            std::ifstream in(v, std::ios::binary);
            if (!in || !std::getline(in, o.password)) {
                std::cerr << "profileserver: cannot read the password file " << v << '\n';
                return 2;
            }
            // The file is read in binary, so a CR LF line end leaves the CR on the password. Only
            // the first line counts.
            if (!o.password.empty() && o.password.back() == '\r') o.password.pop_back();
            havePassword = true;
        } else if (a == "--create-profiles") {
            o.createProfiles = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else {
            return Usage();
        }
    }
    // havePassword is kept apart from the text so that an empty password given on purpose is
    // accepted, while an empty root is not.
    if (o.root.empty() || !havePassword) return Usage();
    int rc = ProfileServer::Run(o);
    platform::SecureWipe(o.password.data(), o.password.size());
    return rc;
}
