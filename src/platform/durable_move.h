#pragma once

#include <filesystem>

// Moves and deletions whose effect survives a crash or a power loss once the
// call returns: the directory entries they change are forced to disk.
//
// The directories holding the names are reached as platform::Directory
// reaches them, from the top without following a link at any component, and
// held open; the names are then changed inside the held directories. A link
// swapped into either path after the caller checked it is refused with the
// system's code for a link (ELOOP on POSIX), never followed: nothing outside
// the directories the caller checked is moved or deleted.
namespace beta::platform {

// Renames `from` to `to` in one atomic step, replacing a file already at `to`,
// then forces the directories holding both names to disk, the one holding
// `to` first. Throws an operating-system error (`to` is then either untouched
// or wholly replaced). On Windows the rename replaces an existing file and is
// written through, as MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH would do it, but named relative to the held
// directories.
void move_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the file at `path` (a link in its place is deleted itself, never
// followed) and forces its directory to disk. Returns false when there was
// nothing to delete, its directory included. Throws an operating-system
// error.
bool remove_file_durably(const std::filesystem::path& path);

// Forces the entries of directory `dir` to disk. File systems that cannot sync
// a directory are not an error. Throws an operating-system error. On Windows,
// where directories are not flushed this way, it does nothing.
void sync_directory(const std::filesystem::path& dir);

}  // namespace beta::platform
