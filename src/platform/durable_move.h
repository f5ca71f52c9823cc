#pragma once

#include <filesystem>

// Moves and deletions whose effect survives a crash or a power loss once the
// call returns: the directory entries they change are forced to disk.
namespace beta::platform {

// Renames `from` to `to` in one atomic step, replacing a file already at `to`,
// then forces the directories holding both names to disk. Throws an
// operating-system error (`to` is then either untouched or wholly replaced).
// On Windows the rename is MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH.
void move_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the file at `path` (not following a link in its place) and forces
// its directory to disk. Returns false when there was nothing to delete.
// Throws an operating-system error.
bool remove_file_durably(const std::filesystem::path& path);

// Forces the entries of directory `dir` to disk. File systems that cannot sync
// a directory are not an error. Throws an operating-system error. On Windows,
// where directories are not flushed this way, it does nothing.
void sync_directory(const std::filesystem::path& dir);

}  // namespace beta::platform
