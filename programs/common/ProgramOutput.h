// Console conventions shared by the command-line programs: text from the command line shown
// safely, and standard output checked before the exit status claims success.
#pragma once
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "Utf8.h"

namespace ProgramOutput {

// Length of the valid UTF-8 sequence at the front of s that stands for a printable character
// (no C1 control), or 0.
inline std::size_t PrintableUtf8Length(std::string_view s) {
    char32_t cp;
    const std::size_t n = Utf8::Decode(s, cp);
    return n != 0 && !Utf8::IsControl(cp) ? n : 0;
}

// Printable UTF-8 as it is; control bytes and broken sequences as \xNN, so that a terminal
// never takes an argument for a command.
inline std::string Escaped(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        const std::size_t n = PrintableUtf8Length(s);
        if (n > 0) {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
            continue;
        }
        static const char hex[] = "0123456789abcdef";
        const unsigned char c = static_cast<unsigned char>(s.front());
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        s.remove_prefix(1);
    }
    return out;
}

// TRUE when everything written to standard output has reached it. Otherwise the reason goes
// to standard error: knownErrno when an earlier flush found it (ferror keeps no reason).
inline bool StdoutDelivered(const char* program, int knownErrno = 0) {
    errno = 0;
    const bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!ok) {
        const int e = errno != 0 ? errno : knownErrno != 0 ? knownErrno : EIO;
        std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program, std::strerror(e));
    }
    return ok;
}

// Answers --help/-h (the usage on standard output) and --version wherever they stand on the
// command line, before anything else is read; empty when neither is there.
inline std::optional<int> HelpOrVersion(int argc, char** argv, const char* program, const char* usage,
                                        const std::string& version, int outputFailed) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
        } else if (a == "--version") {
            std::printf("%s (%s)\n", program, version.c_str());
        } else {
            continue;
        }
        return StdoutDelivered(program) ? 0 : outputFailed;
    }
    return std::nullopt;
}

}  // namespace ProgramOutput
