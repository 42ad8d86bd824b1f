// Moments written as text in UTC: the error objects' "time_utc" and the Date
// header of every reply. Both read the same calendar breakdown.
//
//   formatTimeUTC(t);  // "2026-01-15T09:30:05Z"
//   httpDate(t);       // "Thu, 15 Jan 2026 09:30:05 GMT"
#pragma once

#include <chrono>
#include <string>

namespace velora::httpserver {

// A moment broken down into its UTC calendar fields, to whole seconds
// (earlier moments round down, so -0.5 s is 23:59:59 of the day before).
struct UtcFields {
  int year;
  unsigned month;    // 1..12
  unsigned day;      // 1..31
  unsigned weekday;  // 0 = Sunday
  long hour;
  long minute;
  long second;
};
UtcFields utcFields(std::chrono::system_clock::time_point t);

// RFC 3339 in UTC to whole seconds: "2026-01-15T09:30:05Z".
std::string formatTimeUTC(std::chrono::system_clock::time_point t);

// The Date header's IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

}  // namespace velora::httpserver
