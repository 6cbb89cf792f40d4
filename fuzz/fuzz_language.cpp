// Fuzz target: a language file (Setup.<code>.lng) dropped beside the
// program, loaded, looked up with parameters and dropped again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Languages.h"

namespace {

// Each input is written to one fixed path in a private temporary directory, loaded through two
// handles, queried and released. LLVMFuzzerInitialize creates the directory once and points
// Languages at it, and the two globals here carry its paths to the later runs. FirstLabel scans
// the same bytes on its own, giving a label that the loaded tree must contain.
std::string gDir;
std::string gFile;

void RemoveDir() {
    std::error_code ec;
    if (!gDir.empty()) std::filesystem::remove_all(gDir, ec);
}

// The label of the first entry line, as the file format defines it.
std::string FirstLabel(std::string_view text) {
    // For "# x\r\n  A.B text" the first pass skips the comment and the second strips the spaces
    // and returns "A.B". Text with no entry line gives an empty string, which switches off the
    // caller's HasLabel check.
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        return std::string(line.substr(0, line.find(' ')));
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string t = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    t += "/fuzz_language.XXXXXX";
    // mkdtemp fills in the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    gDir = buf.data();
    std::atexit(RemoveDir);
    gFile = gDir + "/Setup.FZ.lng";
    Languages::SetProgramDirectory(gDir);
    Languages::SetDefaultLanguage("FZ");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 100000) return 0;
    FILE* f = std::fopen(gFile.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    Languages::LangHandle lang = Languages::UseLanguage("Setup", "fz");
    if (lang == nullptr) std::abort();  // the file is there: a tree, however odd
    // A second user shares the tree.
    Languages::LangHandle again = Languages::UseLanguage("Setup", "FZ");
    if (again != lang) std::abort();
    // The tree has to outlive this drop, because the lookups below still go through lang.
    Languages::DropLanguage(again);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string first = FirstLabel(text);
    if (!first.empty() && !Languages::HasLabel(lang, first)) std::abort();
    for (const std::string& label : {first, std::string("Remote.DirLabel"), std::string("Page1.Port"),
                                     std::string("."), std::string("a..b")}) {
        Languages::StrToBufferABN(lang, label, "%a%b%1", "%b", 4294967295u);
        Languages::StrToBufferAN(lang, label, "x", 0);
    }
    Languages::DropLanguage(lang);
    // Dropping must also null the caller's handle.
    if (lang != nullptr) std::abort();
    return 0;
}
