// Local clock and packed file dates as texts.
#include "MyClock.h"

#include <time.h>

#include <chrono>
#include <cstdlib>

namespace MyClock {

namespace {

// Turns clock readings and packed 16-bit date and time pairs into one broken-down record, and that
// record into text. Formatting scans a pattern from left to right, after an optional move to UTC
// that goes through a count of days since 1970 and back. The fixed log and syslog stamps are the
// same formatter with set patterns. Nothing here stores a time between calls; the current-time
// functions read the system clock whenever they are called.
constexpr const char* kMonths[16] = {"M00", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                     "Aug", "Sep", "Oct", "Nov", "Dec", "M13", "M14", "M15"};
constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Two digits are written in every case; the modulo drops the hundreds, which lets the year 2024 be
// written as 2024 / 100 and then 2024.
void Two(std::string& out, unsigned v) {
    v %= 100;
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
}

// The table has 16 entries because a packed date holds the month in 4 bits, so 0 and 13 to 15 can
// occur. Larger values from other records get "M" and two digits.
std::string MonthName(unsigned m) {
    if (m < 16) return kMonths[m];
    std::string s = "M";
    Two(s, m);
    return s;
}

// Days since 1970-01-01 of a proleptic Gregorian date; works for any month
// and day values (out-of-range ones roll over), so odd records still format.
long long DaysFromCivil(long long y, long long m, long long d) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // therefore belong to the year before.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted by 399 to round down and keep
    // yoe within 0..399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long mp = (m + 9) % 12;
    // The expression (153 * mp + 2) / 5 gives the days before a month counted from March = 0: 0
    // for March, 31 for April, 61 for May.
    const long long doy = (153 * mp + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year cycle has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01,
    // so 1970-01-01 yields 0.
    return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, using the same March-based years and 400-year cycles.
void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // The corrections take out the leap days gathered within the cycle, so that dividing by 365
    // gives the year.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February were counted with the previous March-based year, so the calendar year
    // is one higher.
    y += m <= 2;
}

unsigned Weekday(const DateTime& t) {
    // Month 0 and other impossible values have no weekday of their own; the
    // rolled-over date gives a stable answer.
    const long long m = t.month == 0 ? 1 : t.month;
    const long long days = DaysFromCivil(t.year, m, t.day);
    // The remainder lies in -6..6, and adding 11 makes it positive while placing day 0 on index 4.
    // Day -1 gives 10 % 7 = 3, a Wednesday.
    return static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
}

DateTime ToUTC(DateTime t) {
    // Without a known zone or a real month no conversion is possible; the record is returned
    // unchanged, its zone included.
    if (t.zone == -1 || t.month < 1 || t.month > 12) return t;
    long long secs = DaysFromCivil(t.year, t.month, t.day) * 86400LL + t.hour * 3600LL + t.minute * 60LL +
                     t.second + t.zone * 60LL;  // zone is positive west: UTC is later
    // Rounds down also before 1970, so rest stays within 0..86399: secs = -1 gives day -1 and rest
    // 86399. At zone 300, 22:00 becomes 03:00 of the next day.
    long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long long rest = secs - days * 86400;
    long long y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    t.year = static_cast<std::uint16_t>(y);
    t.month = static_cast<std::uint8_t>(m);
    t.day = static_cast<std::uint8_t>(d);
    t.hour = static_cast<std::uint8_t>(rest / 3600);
    t.minute = static_cast<std::uint8_t>(rest / 60 % 60);
    t.second = static_cast<std::uint8_t>(rest % 60);
    t.zone = 0;
    t.SummerTimeFlag = 0;
    return t;
}

bool At(std::string_view f, std::size_t i, std::string_view token) { return f.substr(i, token.size()) == token; }

}  // namespace

DateTime LocalDateTime(std::time_t t) {
    struct tm tm {};
    DateTime r;
    // On failure the caller gets the default record, with all fields zero and zone -1.
    if (::localtime_r(&t, &tm) == nullptr) return r;
    r.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
    r.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
    r.day = static_cast<std::uint8_t>(tm.tm_mday);
    r.hour = static_cast<std::uint8_t>(tm.tm_hour);
    r.minute = static_cast<std::uint8_t>(tm.tm_min);
    // A leap second can be reported as 60; it is held at 59.
    r.second = static_cast<std::uint8_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    r.fractions = 0;
    // tm_gmtoff counts seconds east of UTC, so the sign is turned: one hour east, 3600, becomes
    // -60.
    r.zone = static_cast<std::int16_t>(-tm.tm_gmtoff / 60);
    r.SummerTimeFlag = tm.tm_isdst > 0 ? 1 : 0;
    return r;
}

DateTime CurrentDateTime() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    DateTime r = LocalDateTime(ts.tv_sec);
    // Nanoseconds divided by ten million give hundredths, 0..99.
    r.fractions = static_cast<std::uint8_t>(ts.tv_nsec / 10000000);
    return r;
}

std::string FormatDateTime(const DateTime& Time, std::string_view format, bool GMT) {
    const DateTime t = GMT ? ToUTC(Time) : Time;
    std::string out;
    bool zoneHoursDone = false;
    std::size_t i = 0;
    while (i < format.size()) {
        // Longer tokens must be tested before their own prefixes, or "yyyy" would be read as two
        // "yy" and "mmm" as "mm" and a stray "m". Case matters: "mm" is the month, "MM" the
        // minute.
        if (At(format, i, "yyyy")) {
            Two(out, t.year / 100u);
            Two(out, t.year);
            i += 4;
        } else if (At(format, i, "yy")) {
            Two(out, t.year);
            i += 2;
        } else if (At(format, i, "mmm")) {
            out += MonthName(t.month);
            i += 3;
        } else if (At(format, i, "mm")) {
            Two(out, t.month);
            i += 2;
        } else if (At(format, i, "ddd")) {
            out += kDays[Weekday(t)];
            i += 3;
        } else if (At(format, i, "dd")) {
            Two(out, t.day);
            i += 2;
        } else if (At(format, i, "HH")) {
            Two(out, t.hour);
            i += 2;
        } else if (At(format, i, "MM")) {
            Two(out, t.minute);
            i += 2;
        } else if (At(format, i, "SS")) {
            Two(out, t.second);
            i += 2;
        } else if (At(format, i, "zz")) {
            // An unknown zone is written as "-00" with minutes "00". For zone -330, "zz:zz" gives
            // "+05:30", since the written sign is positive east, opposite to the stored one.
            const unsigned mag = t.zone == -1 ? 0u : static_cast<unsigned>(std::abs(t.zone));
            if (!zoneHoursDone) {
                out += (t.zone == -1 || t.zone > 0) ? '-' : '+';
                Two(out, mag / 60);
                zoneHoursDone = true;
            } else {
                Two(out, mag % 60);
            }
            i += 2;
        } else {
            out += format[i++];
        }
    }
    return out;
}

DateTime UnpackDateTime(std::uint16_t date, std::uint16_t time) {
    const DateTime now = CurrentDateTime();
    DateTime r;
    r.day = static_cast<std::uint8_t>(date & 0x1F);
    r.month = static_cast<std::uint8_t>((date >> 5) & 0x0F);
    r.year = static_cast<std::uint16_t>(1980 + (date >> 9));
    // Seconds are packed in steps of two, so odd seconds do not survive packing: 59 is stored as
    // 29 and comes back as 58.
    r.second = static_cast<std::uint8_t>((time & 0x1F) * 2);
    r.minute = static_cast<std::uint8_t>((time >> 5) & 0x3F);
    r.hour = static_cast<std::uint8_t>(time >> 11);
    r.fractions = 0;
    r.zone = now.zone;
    r.SummerTimeFlag = now.SummerTimeFlag;
    return r;
}

std::string FormatPackedDateTime(std::uint16_t date, std::uint16_t time, std::string_view format) {
    return FormatDateTime(UnpackDateTime(date, time), format, false);
}

void PackDateTime(const DateTime& Time, std::uint16_t& date, std::uint16_t& time) {
    if (Time.year < 1980) {
        date = 0;
        time = 0;
        return;
    }
    // Seven bits hold the year, so later years become 2107 while month, day and time are kept.
    const unsigned y = Time.year > 2107 ? 127u : Time.year - 1980u;
    date = static_cast<std::uint16_t>((y << 9) | ((Time.month & 0x0Fu) << 5) | (Time.day & 0x1Fu));
    time = static_cast<std::uint16_t>(((Time.hour & 0x1Fu) << 11) | ((Time.minute & 0x3Fu) << 5) |
                                      ((Time.second / 2u) & 0x1Fu));
}

std::string TimeToString19(const DateTime& Time) { return FormatDateTime(Time, "yyyy-mm-dd HH:MM:SS", false); }

std::string CurrentTimeToString() { return TimeToString19(CurrentDateTime()); }

void AppendSyslogDateTime(const DateTime& Time, std::string& result) {
    result += FormatDateTime(Time, "mmm dd HH:MM:SS", false);
}

void AppendSyslogDateTimeString(std::string& result) { AppendSyslogDateTime(CurrentDateTime(), result); }

}  // namespace MyClock
