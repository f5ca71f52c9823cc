#pragma once

#include <filesystem>
#include <optional>

// What the machine offers to work that reads many files at once.
namespace beta::platform {

// Returns the number of processor cores online now that this process may run
// on, at least 1.
unsigned online_cores();

// Returns whether the file system holding `path` lives on a rotational disk,
// where reads from several threads at once cost seeks instead of saving time;
// absent when that cannot be told (a virtual or network file system, a device
// the system does not describe). Never throws.
std::optional<bool> on_rotational_disk(const std::filesystem::path& path);

}  // namespace beta::platform
