/*
 * Breaks a clock time into UTC calendar fields and prints them with the caller's format.
 */
#include "platform/utc_time.h"

#include <cstdio>

namespace beta::platform {

std::string utc_text(std::chrono::system_clock::time_point when, const char* format) {
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: half a second
  // before the epoch gives 23:59:59 on 31 December 1969.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss time{seconds - days};
  char text[64];
  std::snprintf(text, sizeof text, format, static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<unsigned>(time.hours().count()),
                static_cast<unsigned>(time.minutes().count()), static_cast<unsigned>(time.seconds().count()));
  return text;
}

}  // namespace beta::platform
