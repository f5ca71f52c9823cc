#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  // The file's identity: device and inode on POSIX, volume serial and file
  // index on Windows. Two names with equal identities are one file.
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
};

// What changes whenever a file's content may have: its identity, its size,
// its two times and its link count. Writing a byte sets the change time (and
// putting the modification time back sets it again), and a rename onto the
// name brings another identity, so two equal values read at two moments show
// a file that nobody wrote or replaced in between, as far as the file
// system's clock can tell. Times are nanoseconds since 1970 on POSIX and
// FILETIME values (100-nanosecond units since 1601) on Windows.
struct ChangeIdentity {
  std::uint64_t device = 0;   // device on POSIX, volume serial on Windows
  std::uint64_t file_id = 0;  // inode on POSIX, file index on Windows
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;  // status change time on POSIX, ChangeTime on Windows
  std::uint64_t link_count = 0;

  bool operator==(const ChangeIdentity&) const = default;
};

// True where the file system looks names up without regard to letter case
// (Windows): two paths that differ only in case name one entry there, and
// paths are compared that way. False on POSIX, where they name two.
bool names_ignore_case();

// Returns the status of the entry at `path` without following it. A missing
// entry gives `exists == false`; other failures throw an operating-system error.
EntryStatus entry_status(const std::filesystem::path& path);

// Returns the change identity of the regular file at `path`, read without
// following it (POSIX lstat; Windows opens the entry itself for its
// attributes, sharing everything). Returns absent, and never throws for it,
// when the entry cannot be read, is missing, is not a regular file or has
// more than one link.
std::optional<ChangeIdentity> change_identity(const std::filesystem::path& path);

// Returns true when something exists at `path`, following links (a dangling
// link gives false). Failures other than absence give false as well.
bool exists_followed(const std::filesystem::path& path);

// Returns the text of the symbolic link at `path` without following it.
// Throws an operating-system error.
std::string read_link_text(const std::filesystem::path& path);

struct DirEntry {
  std::string name;           // the entry's name as the file system stores it
  bool is_directory = false;  // a real directory, not a link to one
};

// Returns the entries of directory `dir` (without "." and ".."), in the order
// the file system gives them, without following links. Throws an
// operating-system error when the directory cannot be listed.
std::vector<DirEntry> list_directory(const std::filesystem::path& dir);

struct DirEntryStatus {
  std::string name;
  EntryStatus status;  // exists == false when the entry vanished after the listing
};

// Returns the entries of directory `dir` with each entry's own status, read
// without following it and from the entry itself, never from the listing
// (Windows listings carry no link count). Only the kind and the link count are
// read: `device` and `file_id` stay 0. Cheaper than list_directory followed by
// entry_status on each path: POSIX reads each status relative to the open
// directory. A link in the directory's own place is not followed: it is an
// operating-system error (POSIX: ELOOP or ENOTDIR), as is a directory that cannot be
// listed or an entry whose status cannot be read.
std::vector<DirEntryStatus> list_directory_with_status(const std::filesystem::path& dir);

// Calls `visit(name, status)` for every entry of directory `dir` (without "."
// and ".."), in the order the file system gives them, with the entry's own
// status as list_directory_with_status reads it; `name` is valid only during
// the call. Nothing is allocated per entry. Throws what
// list_directory_with_status throws, and whatever `visit` throws.
void for_each_entry_status(const std::filesystem::path& dir,
                           const std::function<void(std::string_view name, const EntryStatus& status)>& visit);

}  // namespace beta::platform
