// Date and time texts: the format language, packed file dates, local zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "MyClock.h"

using namespace MyClock;

namespace {

// Zone is counted in minutes west of UTC, so 60 is one hour behind and -330 is five and a half
// hours ahead. The default of -1 stands for no zone at all. Fields are narrowed but not
// range-checked, which lets the tests below pass months such as 13 and 15.
DateTime Make(int y, int mo, int d, int h, int mi, int s, int zone = -1) {
    DateTime t;
    t.year = static_cast<std::uint16_t>(y);
    t.month = static_cast<std::uint8_t>(mo);
    t.day = static_cast<std::uint8_t>(d);
    t.hour = static_cast<std::uint8_t>(h);
    t.minute = static_cast<std::uint8_t>(mi);
    t.second = static_cast<std::uint8_t>(s);
    t.zone = static_cast<std::int16_t>(zone);
    return t;
}

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive a change to that variable. had_ keeps an unset TZ apart from one set to
    // empty text.
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // tzset has to follow the change here too, or the C library could go on using the test's zone
    // rules in later tests.
    ~ZoneGuard() {
        if (had_) ::setenv("TZ", saved_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

TEST(MyClock, FixedForms) {
    const DateTime t = Make(2024, 3, 5, 7, 8, 9);
    EXPECT_EQ(TimeToString19(t), "2024-03-05 07:08:09");
    std::string s = "<13>";
    // The text is added after what the string already holds, so the priority prefix stays in
    // front.
    AppendSyslogDateTime(t, s);
    EXPECT_EQ(s, "<13>Mar 05 07:08:09");
    EXPECT_EQ(FormatDateTime(t, "yyyy-mm-dd-HHMMSS", false), "2024-03-05-070809");

    // The clock moves between calls, so only the shape of the text can be checked here, not its
    // value.
    EXPECT_TRUE(std::regex_match(CurrentTimeToString(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    std::string sys;
    AppendSyslogDateTimeString(sys);
    EXPECT_TRUE(std::regex_match(sys, std::regex(R"([A-Z][a-z][a-z] \d\d \d\d:\d\d:\d\d)"))) << sys;
}

TEST(MyClock, FormatLanguage) {
    // The zone of 60 is what the z rows below print as -0100, since the text counts east as
    // positive.
    const DateTime t = Make(2024, 3, 5, 7, 8, 9, 60);
    struct Case {
        const char* format;
        const char* want;
    } const cases[] = {
        {"yyyy yy mmm mm ddd dd HH MM SS", "2024 24 Mar 03 Tue 05 07 08 09"},
        {"y m d H M S z", "y m d H M S z"},
        {"yyy", "24y"},
        {"mmmm", "Marm"},
        {"zzzz", "-0100"},
        {"zz", "-01"},
        {"zz:zz", "-01:00"},
        {"zzzzzz", "-010000"},
        {"HH:MM, hh", "07:08, hh"},
        {"", ""},
    };
    // Letter runs are taken longest field first and what is left over is copied: yyy is yy plus a
    // plain y, giving 24y. The first zz prints sign and hours, a later zz the minutes, so zz:zz
    // gives -01:00. Lower-case hh is no field.
    for (const auto& c : cases) EXPECT_EQ(FormatDateTime(t, c.format, false), c.want) << c.format;

    struct Zone {
        int zone;
        const char* want;
    } const zones[] = {{60, "-0100"}, {-330, "+0530"}, {0, "+0000"}, {-1, "-0000"}, {300, "-0500"}, {-60, "+0100"}};
    // The sign flips on output: -330 is 5 * 60 + 30 minutes east and prints +0530. The no-zone
    // value prints -0000, which keeps it distinct from true UTC at +0000.
    for (const auto& z : zones)
        EXPECT_EQ(FormatDateTime(Make(2024, 1, 1, 0, 0, 0, z.zone), "zzzz", false), z.want) << z.zone;

    // Two-digit fields keep the last two digits; impossible months have names too.
    EXPECT_EQ(FormatDateTime(Make(2123, 13, 31, 23, 59, 59), "yyyy yy mmm", false), "2123 23 M13");
    EXPECT_EQ(FormatDateTime(Make(2000, 15, 1, 0, 0, 0), "mmm mm", false), "M15 15");
    // Make sets no weekday, so the name has to be worked out from the date.
    EXPECT_EQ(FormatDateTime(Make(1999, 12, 31, 0, 0, 0), "ddd", false), "Fri");
}

// The last argument asks for UTC. The zone in minutes is added to the local time, with the carry
// running through day, month and year: 23:30 plus 60 gives 00:30 the next day, and the zone then
// prints as +0000.
TEST(MyClock, GMTConversion) {
    // 60 minutes west: UTC is one hour later, across the year's end.
    EXPECT_EQ(FormatDateTime(Make(2023, 12, 31, 23, 30, 0, 60), "yyyy-mm-dd HH:MM zzzz", true),
              "2024-01-01 00:30 +0000");
    // 330 minutes east: UTC is earlier, across a leap day.
    EXPECT_EQ(FormatDateTime(Make(2024, 3, 1, 2, 0, 5, -330), "yyyy-mm-dd HH:MM:SS", true), "2024-02-29 20:30:05");
    // No zone information: left as it is.
    EXPECT_EQ(FormatDateTime(Make(2024, 3, 1, 2, 0, 5, -1), "yyyy-mm-dd HH:MM:SS", true), "2024-03-01 02:00:05");
}

// The date word holds years since 1980 from bit 9 up, the month from bit 5 and the day below; the
// time word holds hours from bit 11, minutes from bit 5 and seconds halved.
TEST(MyClock, PackedDates) {
    // Zero words carry month 0 and day 0, which are printed as they stand rather than refused.
    EXPECT_EQ(FormatPackedDateTime(0, 0, "yyyy mmm mm dd HH:MM:SS"), "1980 M00 00 00 00:00:00");

    const DateTime t = Make(2021, 2, 3, 4, 5, 7);
    std::uint16_t d = 0, tm = 0;
    PackDateTime(t, d, tm);
    EXPECT_EQ(d, ((2021 - 1980) << 9) | (2 << 5) | 3);
    // Second 7 is stored as 7 / 2 = 3 and comes back as 6, so odd seconds lose one.
    EXPECT_EQ(tm, (4 << 11) | (5 << 5) | 3);
    EXPECT_EQ(FormatPackedDateTime(d, tm, "yyyy-mm-dd HH:MM:SS"), "2021-02-03 04:05:06");  // two-second steps
    // All bits set gives the top of each field: 1980 + 127 = 2107, month 15, day 31, hour 31,
    // minute 63 and 31 * 2 = 62 seconds.
    EXPECT_EQ(FormatPackedDateTime(0xFFFF, 0xFFFF, "yyyy mmm dd HH MM SS"), "2107 M15 31 31 63 62");

    // Years before 1980 do not fit the date word and give zero. Both variables still hold the
    // earlier result, so this also shows that they are overwritten.
    PackDateTime(Make(1970, 1, 1, 0, 0, 0), d, tm);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(tm, 0);
}

TEST(MyClock, LocalZone) {
    {
        ZoneGuard g("UTC0");
        const DateTime t = LocalDateTime(0);
        EXPECT_EQ(TimeToString19(t), "1970-01-01 00:00:00");
        EXPECT_EQ(t.zone, 0);
    }
    {
        // A POSIX rule: five hours west in winter, with summer time from the second Sunday in
        // March to the first Sunday in November.
        ZoneGuard g("EST5EDT,M3.2.0,M11.1.0");
        const DateTime winter = LocalDateTime(1704067200);  // 2024-01-01 00:00 UTC
        EXPECT_EQ(TimeToString19(winter), "2023-12-31 19:00:00");
        EXPECT_EQ(winter.zone, 300);  // positive west
        EXPECT_EQ(winter.SummerTimeFlag, 0);
        EXPECT_EQ(FormatDateTime(winter, "zzzz", false), "-0500");
        // Converting back with the stored zone must return the UTC moment that went in.
        EXPECT_EQ(FormatDateTime(winter, "yyyy-mm-dd HH:MM", true), "2024-01-01 00:00");
        const DateTime summer = LocalDateTime(1719792000);  // 2024-07-01 00:00 UTC
        // The zone already includes the summer hour, 300 - 60 = 240, so the flag must not be
        // applied a second time.
        EXPECT_EQ(summer.zone, 240);
        EXPECT_EQ(summer.SummerTimeFlag, 1);
    }
    {
        // POSIX zone texts count west as positive as well, hence the minus sign for a place east
        // of UTC.
        ZoneGuard g("IST-5:30");
        EXPECT_EQ(LocalDateTime(0).zone, -330);
        EXPECT_EQ(FormatDateTime(LocalDateTime(0), "HH:MM zzzz", false), "05:30 +0530");
    }
}

}  // namespace
