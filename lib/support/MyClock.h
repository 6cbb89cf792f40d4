// Local clock and packed file dates as texts: log stamps "yyyy-mm-dd HH:MM:SS",
// syslog stamps "mmm dd HH:MM:SS" and a small format language.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace MyClock {

struct DateTime {
    std::uint16_t year = 0;
    std::uint8_t month = 0;  // 1..12
    std::uint8_t day = 0;    // 1..31
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint8_t fractions = 0;  // hundredths
    std::int16_t zone = -1;      // minutes from UTC, positive west; -1 = unknown
    std::uint8_t SummerTimeFlag = 0;
};

// The local time of t (zone and summer-time flag from the local time zone).
DateTime LocalDateTime(std::time_t t);
DateTime CurrentDateTime();

// Format letters: yyyy yy mmm mm ddd dd HH MM SS zz (first zz: sign and hours,
// later ones: minutes); anything else is copied. With GMT the time is first
// moved to UTC by its zone (a record without zone is left as it is).
std::string FormatDateTime(const DateTime& Time, std::string_view format, bool GMT);

// Packed file-system date (day 0-4, month 5-8, year-1980 9-15) and time
// (seconds/2 0-4, minutes 5-10, hours 11-15), zone from the current clock.
DateTime UnpackDateTime(std::uint16_t date, std::uint16_t time);
std::string FormatPackedDateTime(std::uint16_t date, std::uint16_t time, std::string_view format);
// Packing of a local time, clamped to the representable years 1980..2107.
void PackDateTime(const DateTime& Time, std::uint16_t& date, std::uint16_t& time);

// "yyyy-mm-dd HH:MM:SS".
std::string TimeToString19(const DateTime& Time);
std::string CurrentTimeToString();

// Appends "mmm dd HH:MM:SS".
void AppendSyslogDateTime(const DateTime& Time, std::string& result);
void AppendSyslogDateTimeString(std::string& result);

}  // namespace MyClock
