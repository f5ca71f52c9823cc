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
  OsTextError(std::string_view text, int code, bool code_attached = false);
  const char* what() const noexcept override;
  // Returns true when the system's code belongs to what the user is told.
  bool code_attached() const { return code_attached_; }

 private:
  std::runtime_error text_;  // copied without allocating, as exceptions must be
  bool code_attached_;
};

// Returns an operating-system error whose text is exactly `text`, a fixed text
// defined by the program, together with the system's `code`.
OsTextError os_error_text(std::string_view text, int code);

// Returns the same, with the code attached: the user is told both.
OsTextError os_error_text_with_code(std::string_view text, int code);

// Returns the text a failure is reported with: its what(), followed by
// " (code N)" for an operating-system error that carries its own text with the
// system's code attached.
std::string failure_text(const std::exception& failure);

}  // namespace beta
