// The language and help files that ship with Setup: every label the code
// looks up is in every language file (so no text a person reads lives only in
// code), the language files define the same labels, and every page of the
// notebooks has a help text in every help file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "HelpText.h"

namespace fs = std::filesystem;

namespace {

fs::path SetupDir() {
    const char* src = std::getenv("KELVOR_SOURCE_DIR");
    return fs::path(src ? src : ".") / "programs" / "setup";
}

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The labels a language file defines (its values are one line each).
std::set<std::string> Labels(const fs::path& file) {
    std::set<std::string> out;
    std::istringstream in(Read(file));
    std::string line;
    while (std::getline(in, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::size_t end = line.find_first_of(" \t\r", start);
        out.insert(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return out;
}

std::map<std::string, fs::path> Files(const char* extension) {
    std::map<std::string, fs::path> out;
    for (const auto& e : fs::directory_iterator(SetupDir())) {
        std::string n = e.path().filename().string();
        if (n.rfind("Setup.", 0) == 0 && e.path().extension() == extension) out[n] = e.path();
    }
    return out;
}

// Label keys written in the code: quoted "Section.name" whose section is one
// the English file uses. File names ("IMAP.ini", "DKIM.h") are not labels.
std::map<std::string, std::string> KeysInCode(const std::set<std::string>& english) {
    std::set<std::string> sections;
    for (const std::string& l : english) sections.insert(l.substr(0, l.find('.')));
    static const std::set<std::string> fileEndings = {"INI", "TNI", "ini", "tni", "lng", "hlp", "LOG", "log", "h", "cpp"};
    std::map<std::string, std::string> keys;  // key -> a file that uses it
    const std::regex quoted("\"([A-Za-z][A-Za-z0-9]*)\\.([A-Za-z0-9_.]+)\"");
    for (const char* sub : {"access", "frame", "pages", "users"}) {
        for (const auto& e : fs::recursive_directory_iterator(SetupDir() / sub)) {
            auto ext = e.path().extension();
            if (ext != ".cpp" && ext != ".h") continue;
            std::string text = Read(e.path());
            for (std::sregex_iterator m(text.begin(), text.end(), quoted), end; m != end; ++m) {
                std::string section = (*m)[1], rest = (*m)[2];
                std::string last = rest.substr(rest.rfind('.') + 1);
                if (sections.count(section) == 0 || fileEndings.count(last) != 0) continue;
                keys.emplace(section + "." + rest, e.path().filename().string());
            }
        }
    }
    return keys;
}

}  // namespace

TEST(LanguageFiles, EveryLabelOfTheCodeIsInEveryLanguageFile) {
    auto files = Files(".lng");
    ASSERT_TRUE(files.count("Setup.EN.lng"));
    ASSERT_GE(files.size(), 2u) << "a second language shows that nothing is left in code";
    auto english = Labels(files["Setup.EN.lng"]);
    auto used = KeysInCode(english);
    EXPECT_GT(used.size(), 100u);  // the scan finds the code's labels at all
    for (const auto& [name, path] : files) {
        auto labels = Labels(path);
        for (const auto& [key, where] : used) EXPECT_TRUE(labels.count(key)) << name << " lacks " << key << " (" << where << ")";
        for (const std::string& l : english) EXPECT_TRUE(labels.count(l)) << name << " lacks " << l;
        for (const std::string& l : labels) EXPECT_TRUE(english.count(l)) << name << " has " << l << ", English has not";
    }
}

TEST(LanguageFiles, EveryPageHasHelpInEveryHelpFile) {
    auto help = Files(".hlp");
    ASSERT_TRUE(help.count("Setup.EN.hlp"));
    // The pages of both notebooks, by dialogue ID.
    const char* pages[] = {"id300",  "id2000", "id2300", "id1550", "id400",  "id500",  "id1000", "id1900",
                           "id1800", "id2250", "id2400", "id2200", "id350",  "id380",  "id2100", "id1700",
                           "id1350", "id1150", "id1100", "id1300", "id1200", "id1400"};
    for (const auto& [name, path] : help) {
        std::string text = Read(path);
        for (const char* p : pages) EXPECT_FALSE(HelpText::Section(text, p).empty()) << name << " " << p;
    }
}

TEST(HelpText, SectionsRunToTheNextHeadingAsParagraphs) {
    const std::string file =
        "# comment\n[id1]\n\nFirst line\r\n# not shown\nsecond line\n\nNext paragraph\n\n[id2]\nOther\n[id10]\nTen\n";
    EXPECT_EQ(HelpText::Section(file, "id1"), "First line second line\n\nNext paragraph");
    EXPECT_EQ(HelpText::Section(file, "id2"), "Other");
    EXPECT_EQ(HelpText::Section(file, "id10"), "Ten");
    EXPECT_EQ(HelpText::Section(file, "id3"), "");
}
