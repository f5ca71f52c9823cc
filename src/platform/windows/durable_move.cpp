#include "platform/windows/directory_handle.h"

#include <optional>
#include <system_error>

#include "platform/crash_point.h"
#include "platform/directory.h"
#include "platform/durable_move.h"

namespace beta::platform {
namespace {

std::filesystem::path parent_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

bool absent(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

void sync_directory(const std::filesystem::path& dir) {
  crash_point(CrashPoint::before_sync, dir);
  // NTFS logs directory entries in its journal and offers no flush of a
  // directory to ask for: what was renamed with write-through stands.
}

void move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  crash_point(CrashPoint::before_move, from);
  // Both directories are reached and held before anything moves, so a
  // failure to reach either leaves both names as they were.
  const Directory from_dir = Directory::open(parent_of(from));
  std::optional<Directory> other;
  if (parent_of(to) != parent_of(from)) other = Directory::open(parent_of(to));
  const Directory& to_dir = other ? *other : from_dir;
  // The entry is moved as itself, a reparse point included, as MoveFileExW
  // moves it; a file or a directory alike.
  DWORD error = 0;
  const Handle entry = open_relative(from_dir.handle().handle, from.filename(), DELETE | SYNCHRONIZE, kShareAll,
                                     FILE_OPEN, FILE_OPEN_REPARSE_POINT, error);
  if (!entry.valid()) throw windows_error("NtCreateFile", from, error);
  // A rename within one volume changes directory entries only, which NTFS
  // writes through its journal: what MOVEFILE_WRITE_THROUGH asks for.
  rename_relative(entry.handle, to_dir, to.filename(), /*replace=*/true, to);
  // The same instants as on every system, so that a crash can be simulated at
  // each of them.
  to_dir.sync();
  if (other) from_dir.sync();
  crash_point(CrashPoint::after_move, to);
}

bool remove_file_durably(const std::filesystem::path& path) {
  std::optional<Directory> dir;
  try {
    dir = Directory::open(parent_of(path));
  } catch (const std::system_error& e) {
    // No directory, so no file in it.
    if (e.code().category() == std::system_category() && absent(static_cast<DWORD>(e.code().value())))
      return false;
    throw;
  }
  // The entry is deleted as itself: a reparse point goes, never what it names.
  {
    DWORD error = 0;
    const Handle entry = open_relative(dir->handle().handle, path.filename(), DELETE, kShareAll, FILE_OPEN,
                                       FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, error);
    if (!entry.valid()) {
      if (absent(error)) return false;
      throw windows_error("NtCreateFile", path, error);
    }
    delete_on_close(entry.handle, path);
  }  // the name goes as the handle closes
  dir->sync();
  return true;
}

}  // namespace beta::platform
