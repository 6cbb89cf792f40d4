// Shared pieces of the TLS tests: hex, socket pairs, a transaction log in a
// temporary directory, and the location of the public test vectors.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tlstest {

std::vector<std::uint8_t> Hex(std::string_view hex);
std::string ToHex(const std::uint8_t* p, std::size_t n);
template <typename C>
std::string ToHex(const C& c) {
    return ToHex(c.data(), c.size());
}

// A connected AF_UNIX stream pair, closed on destruction.
struct SocketPair {
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int a = -1;
    int b = -1;
};

// Reads exactly n bytes from fd (blocking, at most a few seconds); shorter on EOF.
std::vector<std::uint8_t> ReadExactly(int fd, std::size_t n);
// Writes all bytes (blocking).
bool WriteAll(int fd, const std::uint8_t* p, std::size_t n);
inline bool WriteAll(int fd, const std::vector<std::uint8_t>& v) { return WriteAll(fd, v.data(), v.size()); }

// A directory removed with its contents on destruction.
struct TempDir {
    TempDir();
    ~TempDir();
    std::filesystem::path path;
};

// The transaction log started on a file in a temporary directory; Lines()
// returns the text after the time stamp of every line logged so far.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines();
    bool Contains(std::string_view text);

private:
    TempDir dir_;
    std::filesystem::path file_;
};

// TRUE in an AddressSanitizer build, where arithmetic-heavy tests thin out
// their vector lists (the full lists run in the other builds).
constexpr bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// tests/vectors/wycheproof/<name> in the source tree.
std::filesystem::path WycheproofFile(std::string_view name);

}  // namespace tlstest
