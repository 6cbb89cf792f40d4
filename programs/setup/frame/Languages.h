// Language string tables: label -> text lookups from "Setup.<code>.lng" files.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Languages {

struct LangTree;
// A loaded language; shared by its users, freed by the last DropLanguage.
// Null means "no language": every lookup then yields only its parameters.
using LangHandle = const LangTree*;

// The directory the language files are looked up in. Defaults to the
// directory of the running executable; tests point it elsewhere.
void SetProgramDirectory(std::string_view dir);
std::string ProgramDirectory();

void SetDefaultLanguage(std::string_view name);

// Loads (or shares) the language `name` for the file prefix, e.g. "Setup".
LangHandle UseLanguage(std::string_view prefix, std::string_view name);
void DropLanguage(LangHandle& lang);
std::string LanguageCode(LangHandle lang);
// Whether the file prefix "." name ".lng" exists (no directory, no case change).
bool LanguageSupported(std::string_view prefix, std::string_view name);

// Lookups. A label missing from the language (or a null handle) shows the
// English text built into the program; a label unknown even there yields
// param1 followed by param2.
// In a found value the first "%b", then the first "%a", then the first "%1"
// are replaced by param2, param1 and N.
std::string StrToBufferABN(LangHandle lang, std::string_view label, std::string_view param1,
                           std::string_view param2, std::uint32_t N);
std::string StrToBuffer(LangHandle lang, std::string_view label);
std::string StrToBufferA(LangHandle lang, std::string_view label, std::string_view param);
std::string StrToBufferAB(LangHandle lang, std::string_view label, std::string_view param1,
                          std::string_view param2);
std::string StrToBufferN(LangHandle lang, std::string_view label, std::uint32_t N);
std::string StrToBufferAN(LangHandle lang, std::string_view label, std::string_view text,
                          std::uint32_t N);

// True when the label has a text (in the language or in English).
bool HasLabel(LangHandle lang, std::string_view label);

// What the user is to be told once: a language file that is missing or
// unreadable (each code said once). Taking them clears them.
std::vector<std::string> TakeNotices();

// Frees every registered language (program end).
void Finish();

}  // namespace Languages
