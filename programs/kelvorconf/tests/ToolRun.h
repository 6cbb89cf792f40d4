// kelvorconf run as a real process, with its output caught in files and
// without a controlling terminal (a password is never waited for).
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "SetupTestHelpers.h"

namespace ToolRun {

// rc also stays -1 when the fork or the wait fails. A value of 127 can mean that execv itself
// failed, since the child then exits with that status.
struct Result {
    int rc = -1;       // the exit status; -1 when killed
    // True for SIGKILL alone: a child ended by another signal, such as SIGSEGV, shows rc -1 with
    // killed false.
    bool killed = false;
    std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string Slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string Bin(const std::string& name) {
    const char* bin = std::getenv("KELVOR_BIN_DIR");
    return std::string(bin ? bin : ".") + "/" + name;
}

// `input` is standard input; `env` variables for the child alone.
inline Result Run(const std::string& exe, const std::vector<std::string>& args, const std::string& input = {},
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    // One directory serves the whole test process and its three files are rewritten by each call,
    // so runs must not overlap. The Result holds copies of the text and outlives the next run.
    static SetupTest::TempDir scratch;
    const std::string out = scratch / "out", err = scratch / "err", in = scratch / "in";
    SetupTest::WriteFile(in, input);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int i = ::open(in.c_str(), O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(i, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    Result r;
    int status = 0;
    // The files are read only after this wait, when the child has written all its own output.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status)) r.rc = WEXITSTATUS(status);
        r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
}

inline Result Tool(const std::vector<std::string>& args, const std::string& input = {},
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
    return Run(Bin("kelvorconf"), args, input, env);
}

}  // namespace ToolRun
