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

// Returns an operating-system error carrying a fixed text defined by the program
// together with the system's `code`.
std::system_error os_error_text(std::string_view text, int code);

}  // namespace beta
