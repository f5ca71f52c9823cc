#pragma once

#include <string_view>

namespace beta::platform {

// Makes a write to a standard stream whose reader has gone (a closed pipe)
// fail with an operating-system error instead of ending the process, so that
// the failure reaches the program's own error path and exit status. POSIX:
// ignores SIGPIPE for the whole process. Windows has no such signal: nothing
// to do there. Call once at start-up, before anything is written.
void keep_running_on_broken_pipe();

// Opens the null device on every standard stream that is closed, so that no
// file the program opens later takes the number of one: a guard lock or a
// record would otherwise receive what is written to that stream, and reach a
// process the program starts. POSIX only; Windows hands out no such numbers.
// Call once at start-up, before anything is opened.
void fill_closed_standard_streams();

// Writes `text` and the platform's line end (CR LF on Windows, LF elsewhere) to
// standard output and flushes it. Throws an operating-system error on failure.
void write_stdout_line(std::string_view text);

// Writes `text` to standard output as it is, without a line end; a long line
// goes out in pieces this way, ended by write_stdout_line. Throws an
// operating-system error on failure.
void write_stdout(std::string_view text);

// Writes `text` and the line end to standard error and flushes it. Failures
// are ignored: standard error is the channel of last resort.
void write_stderr_line(std::string_view text);

// Writes `text` to standard error as it is, without a line end (a progress
// line redrawn after a carriage return). Failures are ignored.
void write_stderr(std::string_view text);

// Returns whether standard error is a terminal (a console on Windows), where
// a line redrawn in place is read as it changes; a file or a pipe gets none.
bool stderr_is_terminal();

}  // namespace beta::platform
