// Wildcard matching of names.
#include <gtest/gtest.h>

#include "WildCard.h"

namespace {

// One row: the name, the pattern and whether the pattern must cover the whole name.
struct Case {
    const char* input;
    const char* templ;
    bool want;
};

TEST(WildCard, Table) {
    // A star takes any run, even an empty one, and a question mark exactly one character. The
    // mississippi rows need a star to try again further on: for m*sip*i the earlier s characters
    // fail before sip is found. In a*a the two letters need separate characters, so a single a
    // fails.
    const Case cases[] = {
        {"abc", "A*C", true},   {"abc", "a?c", true},     {"abc", "*", true},       {"abc", "***", true},
        {"abc", "a*b*c", true}, {"abc", "ab", false},     {"", "", true},           {"", "*", true},
        {"", "?", false},       {"xaybz", "*a?b*", true}, {"xab", "*a?b*", false},  {"xyz", "*?b*", false},
        {"a", "", false},       {"", "**", true},         {"", "a", false},         {"abc", "abc", true},
        {"ABC", "abc", true},   {"abcd", "abc", false},   {"abc", "abcd", false},   {"abc", "?", false},
        {"abc", "???", true},   {"abc", "a*", true},      {"abc", "*c", true},      {"abc", "*b", false},
        {"a", "a*a", false},    {"aa", "a*a", true},      {"abcabc", "*bc*bc", true},
        {"Kelvor.INI", "*.ini", true},                    {"Kelvor.TNI", "*.ini", false},
        {"mississippi", "m*iss*ppi", true},               {"mississippi", "m*sip*i", true},
        {"mississippi", "m*x*i", false},                  {"[x]", "[?]", true},
        {"{x}", "[?]", false},  // only letters fold
    };
    // The brace row guards case folding: [ and { differ by the same bit as upper and lower case
    // letters, so folding by that bit alone would match them.
    for (const auto& c : cases) EXPECT_EQ(WildCard::WildMatch(c.input, c.templ), c.want) << c.input << " ~ " << c.templ;
}

}  // namespace
