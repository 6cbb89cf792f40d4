// Small helpers shared by the server-module tests: temporary directories,
// file reading and a bounded wait used only as a hang guard.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempFolder.h"

namespace servertest {

using TempDir = kelvortest::TempFolder;

inline std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool Exists(const std::string& name) { return std::filesystem::exists(name); }

// Polls cond until it holds; the limit only keeps a broken build from hanging.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Splits a log file into lines ended by CR LF; a trailing part without the
// end is returned as a last line with "<unterminated>" in front.
// Lines of a Linux text file: ended by LF alone. A CR stays in its line, so a
// file written with CR LF fails every comparison.
inline std::vector<std::string> SplitLF(const std::string& data) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < data.size()) {
        auto e = data.find('\n', pos);
        if (e == std::string::npos) {
            out.push_back("<unterminated>" + data.substr(pos));
            break;
        }
        out.push_back(data.substr(pos, e - pos));
        pos = e + 1;
    }
    return out;
}

inline std::vector<std::string> SplitCRLF(const std::string& data) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < data.size()) {
        auto e = data.find("\r\n", pos);
        if (e == std::string::npos) {
            out.push_back("<unterminated>" + data.substr(pos));
            break;
        }
        out.push_back(data.substr(pos, e - pos));
        pos = e + 2;
    }
    return out;
}

// "yyyy-mm-dd HH:MM:SS " followed by rest, exactly.
inline bool IsLogLine(const std::string& line, const std::string& rest) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d $)");
    if (line.size() < 20) return false;
    return std::regex_match(line.substr(0, 20), stamp) && line.substr(20) == rest;
}

}  // namespace servertest
