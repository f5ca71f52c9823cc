#include "platform/errors.h"

#include <string>

namespace beta {

std::system_error os_error(std::string_view call, const std::filesystem::path& path, int code) {
  std::string what(call);
  if (!path.empty()) {
    what += " '";
    what += path.string();
    what += "'";
  }
  what += " failed (code " + std::to_string(code) + ")";
  return std::system_error(code, std::generic_category(), what);
}

OsTextError::OsTextError(std::string_view text, int code)
    : std::system_error(code, std::generic_category(), std::string(text)), text_(std::string(text)) {}

const char* OsTextError::what() const noexcept { return text_.what(); }

OsTextError os_error_text(std::string_view text, int code) { return OsTextError(text, code); }

}  // namespace beta
