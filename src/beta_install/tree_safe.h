#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace beta {

// Returns safe_local(root, relative) after every entry below it has passed
// safe_local under `root` with its own '/'-separated relative path, top down,
// each directory's subdirectories before its other entries, every entry checked
// before anything below it is visited, links never followed. A missing target,
// or one that is not a directory, has no entries; a directory that cannot be
// listed is passed over. Throws the path rules' SecurityError naming the entry.
// An entry for which `skip` (given the entry's relative path) returns true is
// neither checked nor entered.
std::filesystem::path tree_safe(const std::filesystem::path& root, const std::string& relative,
                                const std::function<bool(const std::string&)>& skip = {});

}  // namespace beta
