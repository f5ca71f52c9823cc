#pragma once

#include <filesystem>
#include <string_view>

namespace beta::platform {

// Creates the file `path`, which must not exist yet, and writes `bytes` into
// it directly: no temporary, not forced to disk. Meant for a marker whose
// appearance is the signal, not for durable state. Throws an operating-system
// error (EEXIST when anything, a link included, already has the name).
void write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Marks the regular file at `path` executable by its owner, or no longer
// executable by anyone, keeping its other permission bits. A link in the
// file's place is refused, never followed. Throws an operating-system error.
// Windows has no such bit (what runs is decided by the name): nothing to do.
void set_owner_executable(const std::filesystem::path& path, bool executable);

}  // namespace beta::platform
