#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What the path rules need to know about a directory entry, read without
// following it. On POSIX a link is a symbolic link; on Windows it is any entry
// whose attributes carry FILE_ATTRIBUTE_REPARSE_POINT (symbolic links,
// junctions, mount points).
namespace beta::platform {

struct EntryStatus {
  bool exists = false;      // an entry of any kind is there (a dangling link too)
  bool is_link = false;     // a symbolic link or reparse point
  bool is_regular = false;  // a regular file (false for a link to one)
  bool is_directory = false;
  std::uint64_t link_count = 0;  // hard links naming the entry
};

// Returns the status of the entry at `path` without following it. A missing
// entry gives `exists == false`; other failures throw an operating-system error.
EntryStatus entry_status(const std::filesystem::path& path);

// Returns true when something exists at `path`, following links (a dangling
// link gives false). Failures other than absence give false as well.
bool exists_followed(const std::filesystem::path& path);

struct DirEntry {
  std::string name;  // the entry's name as the file system stores it
  bool is_directory = false;  // a real directory, not a link to one
};

// Returns the entries of directory `dir` (without "." and ".."), in the order
// the file system gives them, without following links. Throws an
// operating-system error when the directory cannot be listed.
std::vector<DirEntry> list_directory(const std::filesystem::path& dir);

}  // namespace beta::platform
