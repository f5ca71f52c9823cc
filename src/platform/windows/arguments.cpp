/*
 * Builds the program's arguments as UTF-8 from the process's own wide command line, ignoring the
 * ones passed in.
 */
#include "platform/arguments.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <memory>
#include <optional>

#include "platform/windows/win32.h"

namespace beta::platform {
namespace {

// The pointer array and its strings are one allocation, so a single LocalFree releases both.
struct LocalMemory {
  void operator()(wchar_t** p) const { ::LocalFree(p); }
};

}  // namespace

std::vector<std::string> command_arguments(int, char**) {
  int count = 0;
  const std::unique_ptr<wchar_t*, LocalMemory> wide(::CommandLineToArgvW(::GetCommandLineW(), &count));
  if (!wide)
    throw path_error("CommandLineToArgvW", {},
                     std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  std::vector<std::string> args;
  // Entry 0 is the program's name and is left out.
  for (int i = 1; i < count; ++i) {
    const std::optional<std::string> text = utf8_of_wide(wide.get()[i]);
    // One argument without a UTF-8 form fails the whole call.
    if (!text)
      throw path_error("command line", {}, std::error_code(ERROR_NO_UNICODE_TRANSLATION, std::system_category()));
    args.push_back(*text);
  }
  return args;
}

}  // namespace beta::platform
