// Language string tables: parsing of the .lng files, the shared registry and lookups.
#include "Languages.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "BuiltInEnglish.h"
#include "Paths.h"
#include "SetupStrings.h"

namespace Languages {

// One level of the label tree; std::map keeps the tags in character-code order.
struct LangTree {
    // Empty for a node made only as a step towards a longer label; lookups still find such a node.
    // A node may hold both a text and children, so "A" and "A.B" can each have a value.
    std::string value;
    std::map<std::string, LangTree> subtree;
};

namespace {

// Tags are cut to this length both when they are stored and when they are looked up, so a longer
// one still matches; two tags alike in their first 63 characters share one node.
constexpr std::size_t MaxTag = 63;
constexpr std::size_t MaxCode = 32;

// One loaded file and the number of its users. UseLanguage raises the count, and DropLanguage
// erases the entry at zero, which frees the tree the handles point to.
struct Registered {
    std::uint32_t count = 0;
    std::unique_ptr<LangTree> tree;
};

// The lock guards the other fields. It is not recursive, so a function holding it must not call
// another one that takes it, such as ProgramDirectory or English.
struct State {
    std::mutex lock;
    std::string programDir;
    bool programDirSet = false;
    std::string defaultLanguage = "EN";
    // The key is the upper-cased code alone; the file prefix takes no part in it.
    std::map<std::string, Registered> master;
    // Once parsed it is not replaced, not even by Finish, so the reference English returns can be
    // used after the lock is released.
    std::unique_ptr<LangTree> english;       // built-in English, parsed on first need
    std::vector<std::string> notices;        // said once each, taken by the window layer
    std::vector<std::string> noticedCodes;
};

State& S() {
    static State s;
    return s;
}

std::string Upper(std::string_view s) { return SetupStrings::UpperCase(s, MaxCode); }

// Follows the link to the running executable and cuts the path at its last slash: "/opt/app/setup"
// gives "/opt/app", and "/setup" gives "/". If the link cannot be read, the current directory
// stands in.
std::string ExeDirectory() {
    std::array<char, 4096> buf{};
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return ".";
    // readlink writes no terminating zero, so the length must come from its result.
    std::string p(buf.data(), static_cast<std::size_t>(n));
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

// Adds `value` under the dotted label, appending to an existing value.
void AddEntry(LangTree& root, std::string_view label, std::string_view value) {
    LangTree* node = &root;
    while (true) {
        auto dot = label.find('.');
        // Without a dot the length is npos, so the last component is taken whole by the same line.
        std::string_view comp = label.substr(0, dot);
        std::string tag(comp.substr(0, MaxTag));
        node = &node->subtree[tag];
        if (dot == std::string_view::npos) break;
        label.remove_prefix(dot + 1);
    }
    node->value.append(value);
}

std::string_view StripLeadingBlanks(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

// Splits a file's text into lines (CR LF or LF endings).
std::vector<std::string> SplitLines(std::istream& in) {
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

// An entry is a label, blanks, and a value that is bare or in single or double quotes. A bare
// value is the rest of the line, trailing blanks included. Quotes inside a quoted value are kept,
// because only one at the very end of a line closes it. A label without a value still creates its
// node, with an empty text.
std::unique_ptr<LangTree> ParseLines(const std::vector<std::string>& lines) {
    auto tree = std::make_unique<LangTree>();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = StripLeadingBlanks(lines[i]);
        if (line.empty() || line.front() == '#') continue;
        auto blank = line.find(' ');
        std::string_view label = line.substr(0, blank);
        std::string value;
        if (blank != std::string_view::npos) {
            std::string_view rest = StripLeadingBlanks(line.substr(blank + 1));
            if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
                char q = rest.front();
                rest.remove_prefix(1);
                // An opening quote that is the last character of the line leaves rest empty and so
                // starts a value of several lines.
                if (!rest.empty() && rest.back() == q) {
                    rest.remove_suffix(1);
                    value.assign(rest);
                } else {
                    // The loop below advances the outer index, so continuation lines are not read
                    // again as labels. Without a closing quote the value takes the rest of the
                    // file.
                    value.assign(rest);
                    // Continues over whole following lines up to one ending in the quote.
                    while (++i < lines.size()) {
                        std::string_view next = lines[i];
                        // Lines of one value are joined by CR LF whatever endings the file uses: a
                        // line ending in "ab followed by a line cd" gives ab, CR LF, cd.
                        value += "\r\n";
                        if (!next.empty() && next.back() == q) {
                            next.remove_suffix(1);
                            value.append(next);
                            break;
                        }
                        value.append(next);
                    }
                }
            } else {
                value.assign(rest);
            }
        }
        AddEntry(*tree, label, value);
    }
    return tree;
}

std::unique_ptr<LangTree> ParseFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Null means the file could not be opened; an empty file gives an empty tree instead.
    if (!in) return nullptr;
    return ParseLines(SplitLines(in));
}

// The English texts built into the program: what a label shows when the chosen
// language lacks it, or when no language file could be read at all.
const LangTree& English() {
    State& s = S();
    std::lock_guard g(s.lock);
    if (!s.english) {
        std::istringstream in{std::string(BuiltInEnglish::Text())};
        s.english = ParseLines(SplitLines(in));
    }
    return *s.english;
}

// Records a text at most once per code until Finish, even after TakeNotices has emptied the list.
// The caller must hold the lock.
void Notice(State& s, const std::string& code, std::string text) {
    if (std::find(s.noticedCodes.begin(), s.noticedCodes.end(), code) != s.noticedCodes.end())
        return;
    s.noticedCodes.push_back(code);
    s.notices.push_back(std::move(text));
}

// Walks down one tag at a time, cutting tags as AddEntry does: "Buttons.About" goes to "Buttons"
// and then to "About". It uses find rather than the index operator, so a failed lookup adds no
// node.
const LangTree* FindIn(LangHandle lang, std::string_view label) {
    if (lang == nullptr || label.empty()) return nullptr;
    const LangTree* node = lang;
    while (true) {
        auto dot = label.find('.');
        std::string tag(label.substr(0, dot).substr(0, MaxTag));
        auto it = node->subtree.find(tag);
        if (it == node->subtree.end()) return nullptr;
        node = &it->second;
        if (dot == std::string_view::npos) return node;
        label.remove_prefix(dot + 1);
    }
}

// One rule for every label: the chosen language, else the English text.
const LangTree* Find(LangHandle lang, std::string_view label) {
    // A node with an empty text counts as found, so it is shown empty and does not fall back to
    // English.
    if (const LangTree* n = FindIn(lang, label)) return n;
    return FindIn(&English(), label);
}

void ReplaceFirst(std::string& text, std::string_view marker, std::string_view with) {
    auto pos = text.find(marker);
    if (pos != std::string::npos) text.replace(pos, marker.size(), with);
}

}  // namespace

void SetProgramDirectory(std::string_view dir) {
    std::lock_guard g(S().lock);
    S().programDir = dir;
    // A flag of its own, so that even an empty directory set here is not replaced by the
    // executable's.
    S().programDirSet = true;
}

std::string ProgramDirectory() {
    std::lock_guard g(S().lock);
    if (!S().programDirSet) {
        S().programDir = ExeDirectory();
        S().programDirSet = true;
    }
    return S().programDir;
}

void SetDefaultLanguage(std::string_view name) {
    std::lock_guard g(S().lock);
    S().defaultLanguage = Upper(name);
}

LangHandle UseLanguage(std::string_view prefix, std::string_view name) {
    // Fetched before the lock is taken, because ProgramDirectory locks the same mutex.
    std::string full = platform::JoinPath(ProgramDirectory(), prefix);
    std::string code = Upper(name);
    std::lock_guard g(S().lock);
    auto it = S().master.find(code);
    if (it != S().master.end()) {
        ++it->second.count;
        return it->second.tree.get();
    }
    // Names were case-insensitive where these files come from.
    std::string wanted = full + "." + code + ".lng";
    std::string file = platform::ResolvePath(wanted);
    if (::access(file.c_str(), F_OK) != 0) {
        // The default language's file is registered under the requested code, so later calls for
        // that code share it without another search.
        file = platform::ResolvePath(full + "." + S().defaultLanguage + ".lng");
        Notice(S(), code,
               "The language file " + wanted + " is missing; the English texts are shown.");
    }
    auto tree = ParseFile(file);
    if (!tree) {
        // Adds nothing if the code was already noted as missing above. The failed code is not
        // registered, so the next call tries the files again.
        Notice(S(), code,
               "The language file " + file + " cannot be read; the English texts are shown.");
        return nullptr;
    }
    Registered& r = S().master[code];
    r.count = 1;
    r.tree = std::move(tree);
    return r.tree.get();
}

// Finds the entry by the address of its tree, since a handle carries no code. The caller's handle
// becomes null, which makes a second drop harmless, but other copies of it dangle once the count
// reaches zero.
void DropLanguage(LangHandle& lang) {
    if (lang == nullptr) return;
    std::lock_guard g(S().lock);
    for (auto it = S().master.begin(); it != S().master.end(); ++it) {
        if (it->second.tree.get() == lang) {
            if (--it->second.count == 0) S().master.erase(it);
            break;
        }
    }
    lang = nullptr;
}

std::string LanguageCode(LangHandle lang) {
    std::lock_guard g(S().lock);
    for (const auto& [code, r] : S().master)
        if (r.tree.get() == lang && lang != nullptr) return code;
    return S().defaultLanguage;
}

bool LanguageSupported(std::string_view prefix, std::string_view name) {
    std::string file = std::string(prefix) + "." + std::string(name) + ".lng";
    return ::access(file.c_str(), F_OK) == 0;
}

std::string StrToBufferABN(LangHandle lang, std::string_view label, std::string_view param1,
                           std::string_view param2, std::uint32_t N) {
    const LangTree* node = Find(lang, label);
    if (node == nullptr) return std::string(param1) + std::string(param2);
    // A copy, so the shared tree keeps its markers. "%a has %1 of %b" with "x", "y" and 3 becomes
    // "x has 3 of y".
    std::string out = node->value;
    ReplaceFirst(out, "%b", param2);
    ReplaceFirst(out, "%a", param1);
    ReplaceFirst(out, "%1", std::to_string(N));
    return out;
}

std::string StrToBuffer(LangHandle lang, std::string_view label) {
    // The markers are replaced here too: "%a" and "%b" vanish and "%1" shows as 0.
    return StrToBufferABN(lang, label, {}, {}, 0);
}
std::string StrToBufferA(LangHandle lang, std::string_view label, std::string_view param) {
    return StrToBufferABN(lang, label, param, {}, 0);
}
std::string StrToBufferAB(LangHandle lang, std::string_view label, std::string_view param1,
                          std::string_view param2) {
    return StrToBufferABN(lang, label, param1, param2, 0);
}
std::string StrToBufferN(LangHandle lang, std::string_view label, std::uint32_t N) {
    return StrToBufferABN(lang, label, {}, {}, N);
}
std::string StrToBufferAN(LangHandle lang, std::string_view label, std::string_view text,
                          std::uint32_t N) {
    return StrToBufferABN(lang, label, text, {}, N);
}

bool HasLabel(LangHandle lang, std::string_view label) { return Find(lang, label) != nullptr; }

std::vector<std::string> TakeNotices() {
    std::lock_guard g(S().lock);
    return std::exchange(S().notices, {});
}

// Frees the trees whatever their counts, so handles still held must not be used for lookups
// afterwards. Forgetting the noticed codes lets a missing file be reported again; the program
// directory and default language stay.
void Finish() {
    std::lock_guard g(S().lock);
    S().master.clear();
    S().notices.clear();
    S().noticedCodes.clear();
}

}  // namespace Languages
