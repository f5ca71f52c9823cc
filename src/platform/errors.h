#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace beta {

// Raised for input that does not have the shape a reader or a check expects:
// text that is not JSON, a JSON value of the wrong type, a missing member.
class MalformedInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns an operating-system error for `call` on `path` with the system's error
// `code`; its text names the call, the path, the system's description and the code.
std::system_error os_error(std::string_view call, const std::filesystem::path& path, int code);

// An operating-system error whose what() is exactly the program's own text:
// std::system_error would append the system's description, and a text that
// callers and users must see verbatim cannot carry that suffix.
class OsTextError : public std::system_error {
 public:
  OsTextError(std::string_view text, int code);
  const char* what() const noexcept override;

 private:
  std::runtime_error text_;  // copied without allocating, as exceptions must be
};

// Returns an operating-system error whose text is exactly `text`, a fixed text
// defined by the program, together with the system's `code`.
OsTextError os_error_text(std::string_view text, int code);

}  // namespace beta
