#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace beta::platform {

// Paths and UTF-8 text. Release paths, the command line and every document
// the program reads or writes name files in UTF-8, while a path's native text
// is UTF-8 bytes on POSIX but UTF-16 on Windows, where std::filesystem reads
// and writes narrow text in the ANSI code page. Every path made from text, and
// every text made from a path, goes through these two.

// Returns the path that the UTF-8 text `text` names. Throws when `text` is
// not UTF-8 and the platform's paths are not bytes.
std::filesystem::path path_from_utf8(std::string_view text);

// Returns the UTF-8 text of `path`.
std::string utf8_of(const std::filesystem::path& path);

// Returns the UTF-8 text of `path` in the generic form: '/' between the
// components, as release paths are written.
std::string generic_utf8_of(const std::filesystem::path& path);

}  // namespace beta::platform
