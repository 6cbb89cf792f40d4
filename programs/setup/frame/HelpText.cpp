// The pages' help texts.
#include "HelpText.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "Languages.h"

namespace HelpText {

namespace {

// Finds the help text of one page: ForPage builds the file name, reads the whole file and lets
// Section cut out the named part, then tries the English file if that yields nothing. No state is
// kept, so the file is read again for each request. A file that cannot be opened gives an empty
// text, which ends up the same as an absent section.
std::string_view TrimEnd(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string Section(std::string_view fileText, std::string_view section) {
    std::string out;
    bool inside = false;
    std::size_t pos = 0;
    while (pos < fileText.size()) {
        std::size_t end = fileText.find('\n', pos);
        // The last line may lack its line feed; it then runs to the end of the text, and pos lands
        // past the end and stops the loop.
        if (end == std::string_view::npos) end = fileText.size();
        std::string_view line = TrimEnd(fileText.substr(pos, end - pos));
        pos = end + 1;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            // The next header ends the wanted section, so of two sections with the same name only
            // the first is read.
            if (inside) break;
            inside = line.substr(1, line.size() - 2) == section;
            continue;
        }
        if (!inside || (!line.empty() && line.front() == '#')) continue;
        // The file's line breaks are its layout: lines join into paragraphs,
        // which a blank line separates; the window wraps them itself.
        if (line.empty()) {
            // Blank lines before the first text, and repeated ones, add nothing.
            if (!out.empty() && out.back() != '\n') out.append("\n\n");
            continue;
        }
        if (!out.empty() && out.back() != '\n') out.push_back(' ');
        out.append(line);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string FileName(std::string_view languageCode) {
    std::string code(languageCode);
    for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string dir = Languages::ProgramDirectory();
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir + "Setup." + code + ".hlp";
}

std::string ForPage(std::string_view languageCode, std::string_view page) {
    std::string text = Section(ReadFile(FileName(languageCode)), page);
    if (text.empty()) text = Section(ReadFile(FileName("EN")), page);
    return text;
}

}  // namespace HelpText
