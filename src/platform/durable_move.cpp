#include "platform/durable_move.h"

#include <optional>
#include <system_error>

#include "platform/crash_point.h"
#include "platform/directory.h"

namespace beta::platform {
namespace {

std::filesystem::path parent_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

void move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  crash_point(CrashPoint::before_move, from);
  // Both directories are reached and held before anything moves, so a
  // failure to reach either leaves both names as they were.
  const Directory from_dir = Directory::open(parent_of(from));
  std::optional<Directory> other;
  if (parent_of(to) != parent_of(from)) other = Directory::open(parent_of(to));
  const Directory& to_dir = other ? *other : from_dir;
  from_dir.rename_entry(from.filename(), to_dir, to.filename());
  // The new name first: once it is on disk the file can no longer be lost,
  // whatever happens to the old directory's entry.
  to_dir.sync();
  if (other) from_dir.sync();
  crash_point(CrashPoint::after_move, to);
}

bool remove_file_durably(const std::filesystem::path& path) {
  std::optional<Directory> dir;
  try {
    dir = Directory::open(parent_of(path));
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return false;  // no directory, so no file in it
    throw;
  }
  if (!dir->remove_file(path.filename())) return false;
  dir->sync();
  return true;
}

}  // namespace beta::platform
