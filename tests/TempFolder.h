// A temporary folder for a test: made under $TMPDIR (or /tmp), removed with everything in it
// (read-only parts included) when the object ends. A folder that could not be made never turns
// a name into "/name": asking for a path in it ends the test program at once.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvortest {

class TempFolder {
public:
    explicit TempFolder(std::string_view stem = "kelvor-test") {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + std::string(stem) + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) {
            path_ = tmpl;
        } else {
            std::fprintf(stderr, "TempFolder: cannot make %s: %s\n", tmpl.c_str(), std::strerror(errno));
        }
    }
    ~TempFolder() { Clear(); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    // The folder; empty when it could not be made (or was cleared).
    const std::string& path() const { return path_; }

    // A name inside the folder.
    std::string operator/(std::string_view name) const {
        if (path_.empty()) {
            std::fprintf(stderr, "TempFolder: no folder for %.*s\n", int(name.size()), name.data());
            std::abort();
        }
        return path_ + "/" + std::string(name);
    }

    // Removes the folder now; permissions a test took away are given back first.
    void Clear() {
        if (path_.empty()) return;
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
        path_.clear();
    }

private:
    std::string path_;
};

}  // namespace kelvortest
