// What kelvorconf asks of the person at the terminal and says back to
// scripts: secrets typed with echo off, JSON strings.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace Prompt {

// A line typed on the controlling terminal with echo off (never taken from
// the command line), at most `capacity` bytes kept; nothing when there is
// no terminal to ask on.
std::optional<std::string> AskSecret(std::string_view prompt, std::size_t capacity);

// One line of standard input without its line end, at most `capacity`
// bytes kept; nothing at end of input before any byte.
std::optional<std::string> ReadLine(int fd, std::size_t capacity);

std::string JsonString(std::string_view s);

}  // namespace Prompt
