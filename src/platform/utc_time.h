#pragma once

#include <chrono>
#include <string>

namespace beta::platform {

// Returns `when`, truncated to the second, written by the printf `format`,
// which takes in this order the year (int), then the month, day, hour, minute
// and second (unsigned), all in UTC. For example "%04d-%02u-%02uT%02u:%02u:%02uZ".
std::string utc_text(std::chrono::system_clock::time_point when, const char* format);

}  // namespace beta::platform
