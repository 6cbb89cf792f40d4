// Fuzz target: the stand-in remote-profile server reading a client's byte
// stream (line framing, overlong lines) and carrying out every command on a
// fresh small server directory. Replies must keep the line framing, and no
// name may lead out of the root.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Profile.h"
#include "ProfileServer.h"

namespace {

struct Fixture {
    std::string base, root, outside;
    std::vector<std::uint8_t> profile;  // bytes of a small Kelvor.INI
    ProfileServer::Options options;
};

Fixture* gF = nullptr;

void Check(bool ok) {
    if (!ok) std::abort();
}

std::string TempBase() {
    // Memory-backed when the machine has it: every input rebuilds the tree.
    std::string t = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    t += "/fuzz_standin.XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    return std::string(buf.data());
}

void RemoveBase() {
    std::error_code ec;
    if (gF) std::filesystem::remove_all(gF->base, ec);
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void ResetRoot() {
    std::error_code ec;
    std::filesystem::remove_all(gF->root, ec);
    ::mkdir(gF->root.c_str(), 0755);
    ::mkdir((gF->root + "/sub").c_str(), 0755);
    WriteBytes(gF->root + "/Kelvor.INI", gF->profile);
    WriteBytes(gF->root + "/sub/a.txt", {'a'});
}

std::size_t Entries(const std::string& dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

bool Within(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gF = new Fixture;
    gF->base = TempBase();
    std::atexit(RemoveBase);
    gF->root = gF->base + "/root";
    gF->outside = gF->base + "/outside";
    ::mkdir(gF->outside.c_str(), 0755);
    WriteBytes(gF->outside + "/secret.txt", {'s'});
    ::mkdir(gF->root.c_str(), 0755);
    {
        Profile::Handle h = Profile::CreateINIFile(gF->root + "/Kelvor.INI", true);
        Profile::INIPutString(h, "$SYS", "Language", "en");
        const std::uint8_t list[] = {'a', 0, 'b', 'b', 0, 0};
        Profile::INIPutBinary(h, "$SYS", "Local", list, sizeof list);
        Profile::CloseINIFile(h);
    }
    FILE* f = std::fopen((gF->root + "/Kelvor.INI").c_str(), "rb");
    if (!f) std::abort();
    int c;
    while ((c = std::fgetc(f)) != EOF) gF->profile.push_back(static_cast<std::uint8_t>(c));
    std::fclose(f);
    gF->options.root = gF->root;
    gF->options.password = "pw";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 300000) return 0;
    ResetRoot();
    const std::string rootReal = std::filesystem::canonical(gF->root).string();
    ProfileServer::Session session(gF->options);
    ProfileServer::RequestReader reader;
    // Lines arrive split across receives at a size that varies per input.
    const std::size_t chunk = 1 + size % 4096;
    std::size_t pos = 0;
    std::string line;
    bool quit = false;
    while (!quit) {
        auto r = reader.Next(line);
        if (r == ProfileServer::RequestReader::Result::NeedMore) {
            if (pos >= size) break;
            const std::size_t n = std::min(chunk, size - pos);
            reader.Feed(std::string_view(reinterpret_cast<const char*>(data) + pos, n));
            pos += n;
            continue;
        }
        // The server never holds more than one overlong line.
        Check(reader.Buffered() <= ProfileServer::MaxLine + chunk);
        if (r == ProfileServer::RequestReader::Result::Overlong) continue;
        Check(line.size() <= ProfileServer::MaxLine && line.find('\n') == std::string::npos);
        for (const std::string& reply : session.Handle(line, quit))
            Check(reply.find_first_of("\r\n") == std::string::npos);
        if (line.size() > 1) {
            if (auto p = session.Resolve(std::string_view(line).substr(1))) Check(Within(*p, rootReal));
        }
    }
    Check(Entries(gF->outside) == 3);  // ".", ".." and secret.txt: nothing was made outside
    return 0;
}
