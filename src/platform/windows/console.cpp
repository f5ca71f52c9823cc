#include "platform/console.h"

#include <algorithm>
#include <string>

#include "platform/windows/win32.h"

namespace beta::platform {
namespace {

// Returns `text` with every line ended as Windows ends lines, CR LF, and with
// one more line end when `line` is set. A CR already before a LF is kept.
std::string with_windows_line_ends(std::string_view text, bool line) {
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  if (line) out += "\r\n";
  return out;
}

// Returns 0 when all of `text` was written to the standard stream `which`, the
// Windows error code otherwise. WriteFile buffers nothing: what it took is
// with the reader.
DWORD write_all(DWORD which, std::string_view text) {
  const HANDLE out = ::GetStdHandle(which);
  if (out == nullptr) return ERROR_INVALID_HANDLE;  // the process has no such stream
  if (out == INVALID_HANDLE_VALUE) return last_error();
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(out, text.data(), static_cast<DWORD>(std::min<std::size_t>(text.size(), MAXDWORD)), &written,
                     nullptr))
      return last_error();
    if (written == 0) return ERROR_WRITE_FAULT;
    text.remove_prefix(written);
  }
  return 0;
}

}  // namespace

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA; no signal
// ends the process.
void keep_running_on_broken_pipe() {}

// The standard streams are handles, not the lowest free numbers of a table
// the program's own files share: nothing can take their place.
void fill_closed_standard_streams() {}

void write_stdout(std::string_view text) {
  if (const DWORD code = write_all(STD_OUTPUT_HANDLE, with_windows_line_ends(text, false)); code != 0)
    throw windows_error("WriteFile", "<stdout>", code);
}

void write_stdout_line(std::string_view text) {
  if (const DWORD code = write_all(STD_OUTPUT_HANDLE, with_windows_line_ends(text, true)); code != 0)
    throw windows_error("WriteFile", "<stdout>", code);
}

void write_stderr_line(std::string_view text) { write_all(STD_ERROR_HANDLE, with_windows_line_ends(text, true)); }

void write_stderr(std::string_view text) { write_all(STD_ERROR_HANDLE, with_windows_line_ends(text, false)); }

// A console answers GetConsoleMode; a file, a pipe or the null device does not.
bool stderr_is_terminal() {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return err != nullptr && err != INVALID_HANDLE_VALUE && ::GetConsoleMode(err, &mode) != 0;
}

}  // namespace beta::platform
