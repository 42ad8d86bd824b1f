/*
 * Splits a time point into UTC calendar fields once, in utcFields, and lets both formatters lay
 * out the same fields as text, with no state and no local time zone.
 */
#include "httpserver/utc_time.hpp"

#include <fmt/format.h>

namespace velora::httpserver {

UtcFields utcFields(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  // Flooring here too keeps secs - day within 0..86399: one second before 1970 gives day -1 and
  // 86399 s, so 23:59:59.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return UtcFields{static_cast<int>(ymd.year()),  static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()), weekday{day}.c_encoding(),
                   static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                   static_cast<long>(hms.seconds().count())};
}

std::string formatTimeUTC(std::chrono::system_clock::time_point t) {
  const UtcFields f = utcFields(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  // Indexed by UtcFields::weekday, so Sunday must stay first.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const UtcFields f = utcFields(t);
  // Months count from 1 and the array from 0: November is kMonths[10].
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[f.weekday], f.day, kMonths[f.month - 1],
                     f.year, f.hour, f.minute, f.second);
}

}  // namespace velora::httpserver
