#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json.h"

// The rules every relative name passes before any file operation, and the
// case-insensitive key under which release paths are compared.
namespace beta {

// The longest release path, in code points.
inline constexpr std::size_t kMaxReleasePath = 220;

// Returns `name` when it is a valid release path: 1 to 220 code points of strict
// UTF-8, no '\' or '%', '/'-separated components that are non-empty, not "." or
// "..", not ending in ' ' or '.', free of characters below U+0020 and of
// <>:"|?*, and whose base name is not a device name (CON, PRN, AUX, NUL,
// COM0-9, LPT0-9). Throws SecurityError "Invalid release path", "Unsafe release
// path: <name>" or "Reserved filename", checking each component fully before
// the next.
const std::string& safe_relative(const std::string& name);
// Same for any JSON value; a value that is not a string is an invalid path.
const std::string& safe_relative(const json::Value& name);
// Same answer as safe_relative(path), for a `path` whose first `checked` bytes
// are a path that passed safe_relative followed by '/' (or `checked` is 0):
// only the bytes after them are examined, apart from counting the whole
// length. A walk down a tree checks each name once this way instead of
// rechecking every folder above it.
const std::string& safe_relative_below(const std::string& path, std::size_t checked);

// Returns the path key of a release path: the whole text under full Unicode
// case folding ("Data/Straße.txt" -> "data/strasse.txt").
std::string path_key(std::string_view release_path);
// Appends path_key(name) to `out`; names of ASCII characters only are folded
// in place without an intermediate string.
void append_path_key(std::string& out, std::string_view name);

// Returns the lower-cased suffix of the last component of `path` (".ps1" for
// "tools/Setup.PS1"), or "" when the last '.' of that component is missing or is
// its first or last character.
std::string path_suffix(std::string_view path);

// Returns `root` made absolute against the working directory without resolving
// ".." or links, and without a trailing separator or trailing "." component.
std::filesystem::path absolute_lexical(const std::filesystem::path& root);

// Returns whether `a` and `b` are one path as the platform compares paths:
// component by component, and where names ignore letter case
// (platform::names_ignore_case) under path key, so that on Windows
// "C:/Games/Client" and "c:\\games\\CLIENT" are one. Neither is resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Returns the absolute `root` joined with the components of release path `name`
// after checking: `name` passes safe_relative; neither the root nor any of its
// existing ancestors is a link ("Reparse point in client root"); no existing
// component on the way is a link ("Reparse point: <name>", a dangling link
// counts) or a regular file with more than one hard link ("Hard link: <name>").
// Changes nothing on disk.
std::filesystem::path safe_local(const std::filesystem::path& root, const std::string& name);

// Returns the lower-case hex SHA-256 of the file at `path`. Throws an
// operating-system error when it cannot be opened or read.
std::string digest(const std::filesystem::path& path);

}  // namespace beta
