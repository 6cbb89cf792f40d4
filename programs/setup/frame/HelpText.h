// The help texts of the notebook pages: a file beside the program per
// language ("Setup.<CODE>.hlp"), one section per page. A section opens with a
// line "[id<N>]" naming the page's dialogue ID; its text runs to the next
// section. Lines starting with "#" are comments; lines join into paragraphs,
// separated by blank lines.
#pragma once
#include <string>
#include <string_view>

namespace HelpText {

// The text of `section` in a help file's text ("" when absent).
std::string Section(std::string_view fileText, std::string_view section);

// The help of a page (its window's name, "id300") in the language's file,
// else in the English one; "" when neither has it.
std::string ForPage(std::string_view languageCode, std::string_view page);

// "<program directory>/Setup.<CODE>.hlp".
std::string FileName(std::string_view languageCode);

}  // namespace HelpText
