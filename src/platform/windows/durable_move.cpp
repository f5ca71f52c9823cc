#include "platform/windows/win32.h"

#include "platform/crash_point.h"
#include "platform/durable_move.h"

namespace beta::platform {
namespace {

std::filesystem::path parent_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

void sync_directory(const std::filesystem::path& dir) {
  crash_point(CrashPoint::before_sync, dir);
  // NTFS logs directory entries in its journal and offers no flush of a
  // directory to ask for: what was renamed with write-through stands.
}

void move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  crash_point(CrashPoint::before_move, from);
  if (!::MoveFileExW(long_path(from).c_str(), long_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw windows_error("MoveFileExW", from, last_error());
  // The same instants as on every system, so that a crash can be simulated at
  // each of them.
  sync_directory(parent_of(to));
  if (parent_of(from) != parent_of(to)) sync_directory(parent_of(from));
  crash_point(CrashPoint::after_move, to);
}

bool remove_file_durably(const std::filesystem::path& path) {
  // DeleteFileW removes a link itself, never what it names.
  if (!::DeleteFileW(long_path(path).c_str())) {
    const DWORD error = last_error();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    throw windows_error("DeleteFileW", path, error);
  }
  sync_directory(parent_of(path));
  return true;
}

}  // namespace beta::platform
