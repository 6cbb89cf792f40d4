// Stand-in remote-profile server: command handling and the loopback listener.
#include "ProfileServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "AtomicFile.h"
#include "Moves.h"
#include "ObjectNames.h"
#include "Paths.h"
#include "Wipe.h"

namespace ProfileServer {

namespace {

// Serves profile files over TCP with a line protocol: a one-letter command followed by its
// argument, answered by lines of which the first starts with + or -. Run accepts one connection at
// a time and gives it to Serve, which feeds received bytes to a RequestReader and passes each
// complete line to a Session. The Session remembers the login, directory, open profile,
// application and key between commands, so F, A and K must precede the commands that read or write
// an item. Names from the client pass through Resolve, which refuses paths outside the root.
constexpr int IdleLimitMs = 10 * 60 * 1000;
// Counted over the whole connection, as a correct password does not reset the count.
constexpr int MaxBadPasswords = 3;

// Links are resolved, and an empty result means failure, for instance because the path does not
// exist. Resolve relies on that to find the deepest existing ancestor.
std::string RealPath(const std::string& p) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) return {};
    return buf;
}

bool Within(const std::string& path, const std::string& root) {
    if (path == root) return true;
    if (root == "/") return !path.empty() && path[0] == '/';
    // The character after the prefix must be a slash: with root "/srv/p", "/srv/p/a" is inside but
    // "/srv/pq" is not. A root of "/" needs its own case above, as it already ends in the slash.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

bool IsDir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A profile in either form, by its extension in any case.
bool IsProfileName(const std::string& p) {
    if (p.size() < 4) return false;
    std::string ext = p.substr(p.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext == ".INI" || ext == ".TNI";
}

bool IsFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Constant-time comparison, so the reply time tells nothing about the password.
bool SamePassword(std::string_view a, std::string_view b) {
    // Unequal lengths are recorded at the start and the loop still covers the longer text. Padding
    // with 0 alone would make "ab" equal to "ab" plus a zero byte.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // The high half comes first, so 0x3F becomes "3F".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Writes no leading zeros: 255 gives "FF" and 0 gives "0".
std::string HexNumber(std::size_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zX", v);
    return buf;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two digits make one byte, so "4a" gives 4 * 16 + 10 = 74. Empty text succeeds with no bytes. On
// a bad digit the output may already hold earlier bytes, so callers must not use it after false.
bool DecodeHex(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // A send may take only part of the data, so the loop continues with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a signal.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

void RequestReader::Feed(std::string_view bytes) {
    // Consumed lines are dropped only now, so reading many short lines of
    // one chunk stays linear.
    if (start_ > 0) {
        // A consumed line may have held a password, so it is overwritten before erase moves the
        // rest down.
        platform::SecureWipe(buffer_.data(), start_);
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

// Finds the next line without removing it from the buffer; start_ just moves past it until the
// next Feed. NeedMore means the caller has to feed more bytes before another line can come.
RequestReader::Result RequestReader::Next(std::string& line) {
    line.clear();
    while (true) {
        auto lf = buffer_.find('\n', start_);
        if (lf == std::string::npos) {
            if (Buffered() > MaxLine) {
                // Too long to be a command: answer once and skip to its end.
                platform::SecureWipe(buffer_.data(), buffer_.size());
                buffer_.clear();
                start_ = 0;
                // Overlong is returned once per line. If the same line fills the buffer again, its
                // bytes are dropped and the result is NeedMore.
                if (!discarding_) {
                    discarding_ = true;
                    return Result::Overlong;
                }
            }
            return Result::NeedMore;
        }
        std::size_t from = start_;
        start_ = lf + 1;
        // This LF ends the overlong line, so the tail before it is dropped and the search goes on
        // with the line that follows.
        if (discarding_) {
            discarding_ = false;
            continue;
        }
        std::size_t end = lf;
        // Removes one CR, so both CRLF and LF endings work. The test against from keeps an empty
        // line from looking at the byte before it.
        if (end > from && buffer_[end - 1] == '\r') --end;
        line.assign(buffer_, from, end - from);
        return Result::Line;
    }
}

Session::Session(const Options& options) : options_(options) {
    // The root is kept in resolved form because Within compares text. If it cannot be resolved it
    // stays empty, and Resolve then refuses every name.
    rootReal_ = RealPath(options.root);
    currentDir_ = rootReal_;
}

// Turns a client's name into a path, or nothing if it is refused. A name with a leading slash is a
// full path on this machine, not one counted from the root; others start at currentDir_. With
// currentDir_ "/srv/p/a", the name "b\c" gives "/srv/p/a/b/c", and an empty name gives currentDir_
// itself.
std::optional<std::string> Session::Resolve(std::string_view name) const {
    if (rootReal_.empty()) return std::nullopt;
    std::string n(name);
    for (char& c : n) {
        if (c == '\\') c = '/';
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    }
    std::string path = !n.empty() && n[0] == '/' ? std::string() : currentDir_;
    std::size_t i = 0;
    while (i <= n.size()) {
        std::size_t j = n.find('/', i);
        if (j == std::string::npos) j = n.size();
        std::string comp = n.substr(i, j - i);
        i = j + 1;
        if (comp.empty() || comp == ".") continue;
        // Parent steps are refused outright, not worked out, even where the result would stay
        // inside the root.
        if (comp == "..") return std::nullopt;
        path += '/';
        path += comp;
    }
    if (path.empty()) path = "/";
    if (!Within(path, rootReal_)) return std::nullopt;
    // A symbolic link inside the root must not lead out of it: the deepest
    // existing ancestor is resolved and checked again.
    std::string probe = path;
    while (true) {
        std::string real = RealPath(probe);
        if (!real.empty()) {
            if (!Within(real, rootReal_)) return std::nullopt;
            break;
        }
        auto slash = probe.rfind('/');
        if (slash == std::string::npos || slash == 0) return std::nullopt;
        // Cuts the last component and tries again, so a name that is yet to be created is judged
        // by the directory that would hold it.
        probe.resize(slash);
    }
    // The path is returned as spelled, not with links resolved, since its last parts may not exist
    // yet.
    return path;
}

// A directory holding a.ini and sub gives "+", "a.ini", "sub/" and an empty line, in whatever
// order readdir supplies the entries. The empty line marks the end, and failure is a single "-".
std::vector<std::string> Session::Listing(std::string_view arg) {
    auto dir = Resolve(arg);
    if (!dir || !IsDir(*dir)) return {"-"};
    std::vector<std::string> out{"+"};
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir->c_str()), ::closedir);
    if (!d) return {"-"};
    while (dirent* e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        // A CR or LF in a name would end the entry early and let the rest
        // pass for further entries or the listing's end; such names are
        // left out, as Resolve refuses them anyway.
        if (std::any_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
            continue;
        out.push_back(IsDir(*dir + "/" + n) ? n + "/" : n);
    }
    out.emplace_back();
    return out;
}

// Runs one command and returns its reply lines without line ends, which Serve adds. When quit is
// set, the reply is still sent before the connection closes.
std::vector<std::string> Session::Handle(std::string_view line, bool& quit) {
    quit = false;
    if (line.empty()) return {"-"};
    char cmd = line.front();
    std::string_view arg = line.substr(1);
    if (options_.verbose) {
        if (cmd == 'P')
            std::cerr << "P (password not shown)\n";
        else
            std::cerr << cmd << ' ' << (cmd == 'W' ? std::string("(value)") : std::string(arg)) << '\n';
    }
    if (cmd == 'Q') {
        quit = true;
        return {"+"};
    }
    if (cmd == 'P') {
        if (SamePassword(arg, options_.password)) {
            loggedIn_ = true;
            return {"+"};
        }
        // A wrong password also ends an earlier login on the same connection.
        loggedIn_ = false;
        if (++badPasswords_ >= MaxBadPasswords) quit = true;
        return {"-"};
    }
    // Only Q and P work before login; the commands below all depend on this test.
    if (!loggedIn_) return {"-"};
    switch (cmd) {
        case 'C': {
            auto p = Resolve(arg);
            if (!p || !IsDir(*p)) return {"-"};
            currentDir_ = *p;
            return {"+"};
        }
        case 'F': {
            // The old profile is closed before the new name is even checked, so a failed F leaves
            // nothing selected. A and K must be given again after any F.
            Profile::CloseINIFile(profile_);
            selected_ = false;
            haveApp_ = haveKey_ = false;
            auto p = Resolve(arg);
            if (!p) return {"-"};
            if (!IsFile(*p)) {
                if (!options_.createProfiles || !IsProfileName(*p)) return {"-"};
                // Never over something that exists in another spelling or
                // as a directory; the directory itself must exist.
                struct stat st {};
                auto slash = p->rfind('/');
                // lstat does not follow links, so a link with a missing target counts as existing
                // here although IsFile did not find a file.
                if (::lstat(p->c_str(), &st) == 0 || slash == std::string::npos ||
                    !IsDir(p->substr(0, slash)) ||
                    platform::FindCaseInsensitive(p->substr(0, slash), p->substr(slash + 1)))
                    return {"-"};
                profile_ = Profile::CreateINIFile(*p, true);
                selected_ = Profile::INIValid(profile_);
                return {selected_ ? "+" : "-"};
            }
            profile_ = Profile::OpenINIFile(*p);
            selected_ = Profile::INIValid(profile_);
            return {selected_ ? "+" : "-"};
        }
        case 'A':
            app_ = arg;
            // The name is kept apart from app_ because R takes its source from it. A new
            // application also drops the key, so K has to follow.
            lastName_ = arg;
            haveApp_ = true;
            haveKey_ = false;
            return {"+"};
        case 'K':
            if (!haveApp_) return {"-"};
            // An empty key is accepted here, because D uses it to mean the whole application; W
            // refuses it.
            key_ = arg;
            haveKey_ = true;
            return {"+"};
        case 'S': {
            std::size_t size = 0;
            if (!selected_ || !haveKey_ || !Profile::ItemSize(profile_, app_, key_, size)) return {"-"};
            // The size is in hexadecimal: 12 bytes are answered as "+C".
            return {"+" + HexNumber(size)};
        }
        case 'V': {
            std::vector<std::uint8_t> bytes;
            if (!selected_ || !haveKey_ || !Profile::INIGetBinary(profile_, app_, key_, bytes))
                return {"-"};
            return {"+" + Hex(bytes)};
        }
        case 'W': {
            std::vector<std::uint8_t> bytes;
            if (!selected_ || !haveKey_ || app_.empty() || key_.empty() || !DecodeHex(arg, bytes))
                return {"-"};
            return {Profile::INIPutBinary(profile_, app_, key_, bytes) ? "+" : "-"};
        }
        case 'D': {
            if (!selected_ || !haveKey_ || app_.empty()) return {"-"};
            bool ok = key_.empty() ? Profile::INIDeleteApp(profile_, app_)
                                   : Profile::INIDeleteKey(profile_, app_, key_);
            return {ok ? "+" : "-"};
        }
        case 'M': {
            auto p = Resolve(arg);
            if (!p) return {"-"};
            // An existing directory counts as success, so repeating M does no harm. mkdir makes
            // only the last component, so the parent must exist.
            if (IsDir(*p)) return {"+"};
            return {::mkdir(p->c_str(), 0755) == 0 ? "+" : "-"};
        }
        case 'R': {
            // A rename takes two commands: A names the source and R the target. The root itself
            // cannot be moved.
            auto from = Resolve(lastName_);
            auto to = Resolve(arg);
            if (!from || !to || *from == rootReal_) return {"-"};
            return {platform::MoveNoReplace(*from, *to) ? "+" : "-"};
        }
        case 'X': {
            auto p = Resolve(arg);
            if (!p || *p == rootReal_) return {"-"};
            // rmdir removes only empty directories, so X never deletes a tree.
            int r = IsDir(*p) ? ::rmdir(p->c_str()) : ::unlink(p->c_str());
            return {r == 0 ? "+" : "-"};
        }
        case 'L':
            return Listing(arg);
        case 'E':
            return {platform::PostNamedEvent(arg) ? "+" : "-"};
        default:
            return {"-"};
    }
}

namespace {

// Handles one connection until Q, too many wrong passwords, the idle limit or a socket error. The
// Session lives as long as this call, so no login or selection carries over to the next client.
void Serve(int fd, const Options& options) {
    Session session(options);
    if (!SendAll(fd, "+ stand-in profile server ready\r\n")) return;
    RequestReader reader;
    char chunk[4096];
    std::string line;
    while (true) {
        RequestReader::Result r = reader.Next(line);
        if (r == RequestReader::Result::Overlong) {
            if (!SendAll(fd, "-\r\n")) return;
            continue;
        }
        // The socket is read only when no complete line is left, so several commands sent together
        // are answered one by one, in order.
        if (r == RequestReader::Result::NeedMore) {
            pollfd p{fd, POLLIN, 0};
            int pr = ::poll(&p, 1, IdleLimitMs);
            // Zero means that nothing arrived within the idle limit. An interrupted wait starts
            // again with the full limit.
            if (pr <= 0) {
                if (pr < 0 && errno == EINTR) continue;
                return;
            }
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return;
            }
            reader.Feed(std::string_view(chunk, static_cast<std::size_t>(n)));
            continue;
        }
        bool quit = false;
        std::string reply;
        for (const auto& l : session.Handle(line, quit)) {
            reply += l;
            reply += "\r\n";
        }
        // The line may hold a password, so it is overwritten once the reply has been built.
        platform::SecureWipe(line.data(), line.size());
        if (!SendAll(fd, reply) || quit) return;
    }
}

}  // namespace

// Returns 2 for a bad root or address and 1 if the socket cannot be created, bound or listened on.
// Otherwise it serves until accepting fails for good, and then returns 0.
int Run(Options& options) {
    ::signal(SIGPIPE, SIG_IGN);
    if (RealPath(options.root).empty() || !IsDir(options.root)) {
        std::cerr << "profileserver: the root directory does not exist: " << options.root << '\n';
        return 2;
    }
    platform::UniqueFd ls(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!ls.Valid()) {
        std::cerr << "profileserver: cannot create a socket\n";
        return 1;
    }
    int one = 1;
    ::setsockopt(ls.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(options.port);
    if (::inet_pton(AF_INET, options.bindAddress.c_str(), &sa.sin_addr) != 1) {
        std::cerr << "profileserver: not an IPv4 address: " << options.bindAddress << '\n';
        return 2;
    }
    if (::bind(ls.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(ls.Get(), 4) != 0) {
        std::cerr << "profileserver: cannot listen on " << options.bindAddress << " port "
                  << options.port << '\n';
        return 1;
    }
    // With port 0 the system picks a free port, so the real number is read back before it is
    // printed.
    socklen_t len = sizeof sa;
    ::getsockname(ls.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    std::cout << "listening on " << options.bindAddress << " port " << ntohs(sa.sin_port)
              << std::endl;
    while (true) {
        // The next client is accepted only after Serve returns; until then it waits in the listen
        // queue.
        platform::UniqueFd c(::accept4(ls.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.Valid()) {
            // An interrupted call or a client that left before being accepted concerns only this
            // attempt, so the loop goes on; other errors end the server.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        Serve(c.Get(), options);
    }
    platform::SecureWipe(options.password.data(), options.password.size());
    return 0;
}

}  // namespace ProfileServer
