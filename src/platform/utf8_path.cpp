#include "platform/utf8_path.h"

#include <type_traits>

namespace beta::platform {
namespace {

// POSIX: the native text is the UTF-8 bytes themselves. Windows: the text goes
// through the char8_t forms, which convert UTF-8 to and from the native UTF-16
// whatever the code page is. (Both branches compile on both.)
constexpr bool kNativeIsUtf8 = std::is_same_v<std::filesystem::path::value_type, char>;

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
  if constexpr (kNativeIsUtf8) {
    return std::filesystem::path(text);
  } else {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
  }
}

std::string utf8_of(const std::filesystem::path& path) {
  if constexpr (kNativeIsUtf8) {
    return path.string();
  } else {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }
}

std::string generic_utf8_of(const std::filesystem::path& path) {
  if constexpr (kNativeIsUtf8) {
    return path.generic_string();
  } else {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
  }
}

}  // namespace beta::platform
