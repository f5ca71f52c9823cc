#pragma once

#include <filesystem>
#include <string_view>

namespace beta::test {

// Writes `bytes` durably as `path`, replacing what was there, so that the
// file is readable by its owner only from the moment it exists (POSIX: mode
// 0600 from its creation; Windows: the access list of its folder, in the
// user's profile, as every new file there inherits it).
void write_private_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace beta::test
