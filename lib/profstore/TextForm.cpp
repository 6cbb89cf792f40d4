// The text TNI form: UTF-8 "[application]" sections and "key=value" lines.
#include "TextForm.h"

#include <string_view>
#include <unordered_set>

#include "Utf8.h"

namespace TextForm {

namespace {

using ProfileData::Profile;

// Where a string will stand in a line, which decides the characters Encode must escape so that the
// parser doesn't take them for syntax.
enum class Context { Application, Key, Value };

// Text form of a value: shown as is, so it must be well-formed UTF-8 without
// control characters, where NULs only separate strings (a NUL-terminated
// text, a string list closed by "\0\0"). Everything else is shown in hex.
bool ShowAsText(std::string_view v) {
    // A value that starts with NUL goes to hex, even a single NUL byte.
    if (!v.empty() && v[0] == '\0') return false;
    for (std::size_t i = 0; i < v.size();) {
        if (v[i] == '\0') {
            // Two NULs in a row are accepted only as the last two bytes: "a\0b\0\0" stays text,
            // while "a\0\0b" and "a\0\0\0" become hex.
            if (i + 1 < v.size() && v[i + 1] == '\0' && i + 2 != v.size()) return false;
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t n = Utf8::Decode(v.substr(i), cp);
        if (n == 0 || Utf8::IsControl(cp)) return false;
        i += n;
    }
    return true;
}

// Takes an unsigned char so that bytes from 0x80 up don't turn into negative indexes into the
// digit table.
void AppendHexByte(std::string& out, unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
}

// Escapes: "\\" backslash, "\0" NUL, "\xHH" any byte. A backslash is written
// single unless what follows it would then read as an escape.
std::string Encode(std::string_view s, Context ctx) {
    std::string out;
    out.reserve(s.size());
    bool pendingBackslash = false;
    std::string u;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t n = Utf8::Decode(s.substr(i), cp);
        const bool first = i == 0;
        // A byte that doesn't decode never counts as last; it is escaped anyway.
        const bool last = n != 0 && i + n == s.size();
        u.clear();
        // Malformed UTF-8 is escaped one byte at a time, after which decoding resumes at the next
        // byte. Serialize sends such values to hex, so this serves names.
        if (n == 0) {
            AppendHexByte(u, static_cast<unsigned char>(s[i]));
            n = 1;
        } else if (cp == 0) {
            u = "\\0";
        } else if (Utf8::IsControl(cp) || ((first || last) && cp == ' ') ||
                   (ctx == Context::Key && cp == '=') ||
                   (ctx == Context::Key && first && (cp == '[' || cp == ';' || cp == '#')) ||
                   (ctx == Context::Value && first && cp == '#')) {
            // Spaces at the ends would be lost to the parser's Trim, "=" in a key would end the
            // key early, and a leading "[", ";", or "#" would change the kind of line. A leading
            // "#" in a value would announce hex. Each byte of the character gets its own escape.
            for (std::size_t k = 0; k < n; ++k) AppendHexByte(u, static_cast<unsigned char>(s[i + k]));
        } else {
            u.assign(s.substr(i, n));
        }
        i += n;
        // The backslash held back is settled by the first character of the next output, which may
        // itself be an escape. So "\n" spelled as backslash and n stays as it is, while backslash
        // and 0 becomes "\\0".
        if (pendingBackslash) {
            const char next = u[0];
            out += next == '\\' || next == '0' || next == 'x' ? "\\\\" : "\\";
            pendingBackslash = false;
        }
        if (u == "\\") pendingBackslash = true;
        else out += u;
    }
    // At the end of the string nothing can follow to form an escape, and Decode takes a final
    // backslash literally.
    if (pendingBackslash) out += '\\';
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reverses Encode and accepts any input: a sequence that isn't a complete escape is kept as
// written. The result may hold any bytes, including NUL, so callers check names afterwards.
std::string Decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
        } else if (s[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (s[i + 1] == '0') {
            out += '\0';
            // Both digits must be present and valid. "\x41" gives "A", but "\x4" stays three
            // characters.
            ++i;
        } else if (s[i + 1] == 'x' && i + 3 < s.size() && HexDigit(s[i + 2]) >= 0 &&
                   HexDigit(s[i + 3]) >= 0) {
            out += static_cast<char>(HexDigit(s[i + 2]) * 16 + HexDigit(s[i + 3]));
            i += 3;
        } else {
            // Only the backslash is consumed; the next round copies the character after it.
            out += '\\';  // not an escape: a backslash of its own
        }
    }
    return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Reads the text line by line into a local profile, which replaces the caller's only after every
// check has passed.
class Parser {
public:
    bool Run(std::string_view text, Profile& out, std::string& error) {
        // Drops a UTF-8 byte order mark, which would otherwise become part of the first line.
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        Profile p;
        std::unordered_set<std::string> apps;
        std::unordered_set<std::string> keys;
        ProfileData::Application* app = nullptr;
        std::size_t lineNo = 0;
        while (!text.empty()) {
            ++lineNo;
            std::size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            // The last line needs no newline. Empty text skips the loop and yields an empty
            // profile, matching what Serialize writes for one.
            text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            line = Trim(line);
            if (line.empty() || line[0] == ';' || line[0] == '#') continue;

            if (line[0] == '[') {
                if (line.back() != ']' || line.size() < 2)
                    return Fail(error, lineNo, "section line without closing \"]\"");
                // Trimmed before decoding, so blanks around the name are dropped while an escaped
                // space, "\x20", survives as part of it.
                std::string name = Decode(Trim(line.substr(1, line.size() - 2)));
                if (!Name(name, "application name", lineNo, error)) return false;
                if (!apps.insert(name).second)
                    return Fail(error, lineNo, "application \"" + name + "\" appears twice");
                p.applications.push_back({std::move(name), {}});
                // Reset after each append because the vector may have moved its elements. Key
                // names need to be unique only within a section, hence the cleared set.
                app = &p.applications.back();
                keys.clear();
                continue;
            }

            // The first "=" separates key and value, so later ones belong to the value: "a=b=c"
            // stores "b=c" under "a".
            std::size_t eq = line.find('=');
            if (eq == std::string_view::npos) return Fail(error, lineNo, "line has no \"=\"");
            if (!app) return Fail(error, lineNo, "key before the first [application] line");
            std::string name = Decode(Trim(line.substr(0, eq)));
            if (!Name(name, "key name", lineNo, error)) return false;
            if (!keys.insert(name).second)
                return Fail(error, lineNo, "key \"" + name + "\" appears twice in \"" + app->name + "\"");
            std::string_view raw = Trim(line.substr(eq + 1));
            std::string value;
            if (!raw.empty() && raw[0] == '#') {
                // Holds the first digit of a pair, or -1 between pairs. Blanks may stand anywhere
                // among the digits, so "#0a ff" gives the bytes 0x0a and 0xff, and a lone "#"
                // gives an empty value.
                int high = -1;
                for (char c : raw.substr(1)) {
                    if (IsBlank(c)) continue;
                    int d = HexDigit(c);
                    if (d < 0) return Fail(error, lineNo, "hex value holds a character that is not a hex digit");
                    if (high < 0) {
                        high = d;
                    } else {
                        value += static_cast<char>(high * 16 + d);
                        high = -1;
                    }
                }
                if (high >= 0) return Fail(error, lineNo, "hex value has an odd number of digits");
            } else {
                value = Decode(raw);
            }
            // Checked here as well as in Validate so that the error names the line at fault.
            if (value.size() > ProfileData::kMaxValueLength)
                return Fail(error, lineNo, "value longer than 65535 bytes");
            app->keys.push_back({std::move(name), {value.begin(), value.end()}});
        }
        std::string why;
        // Names, duplicates and value lengths have been checked by now, which leaves the total
        // size in binary form. The line reported is the last one read.
        if (!ProfileData::Validate(p, why)) return Fail(error, lineNo, why);
        out = std::move(p);
        return true;
    }

private:
    static bool Fail(std::string& error, std::size_t line, const std::string& text) {
        error = "damaged text profile, line " + std::to_string(line) + ": " + text;
        return false;
    }

    static bool Name(const std::string& name, const char* what, std::size_t line, std::string& error) {
        std::string why;
        if (ProfileData::CheckName(name, why)) return true;
        return Fail(error, line, std::string(what) + ": " + why);
    }
};

}  // namespace

bool Parse(std::span<const std::uint8_t> bytes, ProfileData::Profile& out, std::string& error) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Parser().Run(text, out, error);
}

// The limits of the binary form apply to text too. On failure out is untouched, since the text is
// built separately and copied at the end.
bool Serialize(const ProfileData::Profile& profile, std::vector<std::uint8_t>& out,
               std::string& error) {
    if (!ProfileData::Validate(profile, error)) return false;
    std::string t;
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < profile.applications.size(); ++i) {
        const auto& app = profile.applications[i];
        if (i) t += '\n';
        t += '[';
        t += Encode(app.name, Context::Application);
        t += "]\n";
        for (const auto& k : app.keys) {
            t += Encode(k.name, Context::Key);
            t += '=';
            std::string_view v(reinterpret_cast<const char*>(k.value.data()), k.value.size());
            // The "#" written for hex can't be confused with text, because Encode escapes a "#" at
            // the start of a value. Bytes 0x00 0xff are written as "#00ff".
            if (ShowAsText(v)) {
                t += Encode(v, Context::Value);
            } else {
                t += '#';
                for (std::uint8_t c : k.value) {
                    t += digits[c >> 4];
                    t += digits[c & 15];
                }
            }
            t += '\n';
        }
    }
    out.assign(t.begin(), t.end());
    return true;
}

}  // namespace TextForm
