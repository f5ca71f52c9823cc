#pragma once

#include <string_view>

namespace beta::platform {

// Writes `text` and the platform's line end (CR LF on Windows, LF elsewhere) to
// standard output and flushes it. Throws an operating-system error on failure.
void write_stdout_line(std::string_view text);

// Writes `text` and the line end to standard error and flushes it. Failures
// are ignored: standard error is the channel of last resort.
void write_stderr_line(std::string_view text);

}  // namespace beta::platform
