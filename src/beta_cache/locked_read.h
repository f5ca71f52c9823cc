#pragma once

#include <filesystem>
#include <string>

#include "platform/file_identity.h"

// Reading a file while no other process can change it, for the integrity cache
// and for every reader that must hash exactly what it uses.
namespace beta {

// An open file: readable from its start, with writers and deleters excluded
// for as long as it lives (on Windows; platform::LockedFile says what POSIX
// can and cannot exclude).
using LockedRead = platform::LockedFile;

// Opens `path` for reading with writers excluded. Throws an operating-system
// error whose text is exactly "File in use or inaccessible: <path>" when it
// cannot be opened, while another process holds it open for writing included.
LockedRead locked_read(const std::filesystem::path& path);

// Returns the lower-case hex SHA-256 of every byte of `file` from its start to
// its end, read in large pieces so that memory does not grow with the file.
// Throws an operating-system error when a read fails.
std::string stream_digest(LockedRead& file);

}  // namespace beta
