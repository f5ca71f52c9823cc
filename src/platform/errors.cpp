/*
 * Builds operating-system errors, either with a composed description or with verbatim text, and
 * turns a caught exception into the text to report.
 */
#include "platform/errors.h"
#include "platform/utf8_path.h"

#include <string>

namespace beta {

// For call "open", path "/a" and code 2 the text starts "open '/a' failed (code 2)"; an empty path
// drops the quoted part.
std::system_error os_error(std::string_view call, const std::filesystem::path& path, int code) {
  std::string what(call);
  if (!path.empty()) {
    what += " '";
    what += platform::utf8_of(path);
    what += "'";
  }
  what += " failed (code " + std::to_string(code) + ")";
  return std::system_error(code, std::generic_category(), what);
}

OsTextError::OsTextError(std::string_view text, int code, bool code_attached)
    : std::system_error(code, std::generic_category(), std::string(text)),
      text_(std::string(text)),
      code_attached_(code_attached) {}

const char* OsTextError::what() const noexcept { return text_.what(); }

OsTextError os_error_text(std::string_view text, int code) { return OsTextError(text, code); }

OsTextError os_error_text_with_code(std::string_view text, int code) { return OsTextError(text, code, true); }

std::string failure_text(const std::exception& failure) {
  // The cast gives null for other exception types, os_error's included, whose text already holds
  // the code.
  const auto* os = dynamic_cast<const OsTextError*>(&failure);
  if (os != nullptr && os->code_attached())
    return std::string(os->what()) + " (code " + std::to_string(os->code().value()) + ")";
  return failure.what();
}

}  // namespace beta
