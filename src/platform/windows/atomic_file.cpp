#include "platform/windows/directory_handle.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/crash_point.h"
#include "platform/directory.h"

namespace beta::platform {
namespace {

// Every name is opened relative to its held directory and as itself: a
// reparse point there is never followed.
constexpr ULONG kAsItself = FILE_OPEN_REPARSE_POINT;

std::filesystem::path parent_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

Handle create_at(const Directory& dir, const std::filesystem::path& name, DWORD& error) {
  return open_relative(dir.handle().handle, name, GENERIC_WRITE, kShareAll, FILE_CREATE,
                       FILE_NON_DIRECTORY_FILE | kAsItself, error);
}

// Renames the entry `name` of `from` to `to_name` in `to`, the target found
// through its held directory's handle and not by path; returns the renamed
// file, open for writing so that it can be forced to disk.
Handle rename_at(const Directory& from, const std::filesystem::path& name, const Directory& to,
               const std::filesystem::path& to_name, bool replace, const std::filesystem::path& target) {
  DWORD error = 0;
  Handle entry = open_relative(from.handle().handle, name, DELETE | GENERIC_WRITE, kShareAll, FILE_OPEN,
                                     FILE_NON_DIRECTORY_FILE | kAsItself, error);
  if (!entry.valid()) throw windows_error("NtCreateFile", from.path() / name, error);
  rename_relative(entry.handle, to, to_name, replace, target);
  return entry;
}

}  // namespace

struct AtomicFileHandle {
  Directory dir;
  std::filesystem::path name;
  Handle file;
};

AtomicFile::AtomicFile(std::filesystem::path temporary) : AtomicFile(std::move(temporary), false) {}

AtomicFile::AtomicFile(std::filesystem::path temporary, bool exclusive) : temporary_(std::move(temporary)) {
  handle_.reset(new AtomicFileHandle{Directory::open(parent_of(temporary_)), temporary_.filename(), {}});
  DWORD error = 0;
  handle_->file = create_at(handle_->dir, handle_->name, error);
  if (!handle_->file.valid() && error == ERROR_ALREADY_EXISTS && !exclusive) {
    // A regular file there is the leftover of an interrupted write: it goes,
    // and the new file is created exclusively in its place. Anything else was
    // planted and is refused; a reparse point is never written through.
    Handle leftover = open_relative(handle_->dir.handle().handle, handle_->name, DELETE | FILE_READ_ATTRIBUTES,
                                    kShareAll, FILE_OPEN, kAsItself, error);
    if (!leftover.valid()) throw windows_error("NtCreateFile", temporary_, error);
    const DWORD attributes = file_information(leftover.handle, temporary_).dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) throw errno_error("open", temporary_, ELOOP);
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
        ::GetFileType(leftover.handle) != FILE_TYPE_DISK)
      throw errno_error("open", temporary_, EEXIST);
    delete_on_close(leftover.handle, temporary_);
    leftover.reset();
    handle_->file = create_at(handle_->dir, handle_->name, error);
  }
  if (!handle_->file.valid()) throw windows_error("NtCreateFile", temporary_, error);
  remove_unless_committed_ = exclusive;
}

AtomicFile::AtomicFile(AtomicFile&&) noexcept = default;

AtomicFile::~AtomicFile() {
  if (!handle_ || committed_ || !remove_unless_committed_) return;
  handle_->file.reset();
  DWORD error = 0;
  const Handle entry = open_relative(handle_->dir.handle().handle, handle_->name, DELETE, kShareAll, FILE_OPEN,
                                     FILE_NON_DIRECTORY_FILE | kAsItself, error);
  if (!entry.valid()) return;  // already gone is fine
  try {
    delete_on_close(entry.handle, temporary_);
  } catch (const std::system_error&) {
    // A destructor cannot report it; the name stays as a leftover the next
    // writer replaces.
  }
}

void AtomicFile::write(std::string_view bytes) {
  if (!handle_->file.valid()) throw errno_error("write", temporary_, EBADF);
  write_all(handle_->file.handle, kEndOfFile, std::as_bytes(std::span(bytes)), temporary_);
}

void AtomicFile::commit_as(const std::filesystem::path& target) { commit(target, false); }

void AtomicFile::commit_new(const std::filesystem::path& target) { commit(target, true); }

void AtomicFile::commit(const std::filesystem::path& target, bool never_replace) {
  if (!handle_->file.valid()) throw errno_error("commit", temporary_, EBADF);
  // The target's directory is held before anything is final, so a failure to
  // reach it leaves the target as it was.
  std::optional<Directory> other;
  if (parent_of(target) != parent_of(temporary_)) other = Directory::open(parent_of(target));
  const Directory& target_dir = other ? *other : handle_->dir;
  flush_file(handle_->file.handle, temporary_);
  handle_->file.reset();
  crash_point(CrashPoint::before_rename, temporary_);
  // A rename that must not replace fails with ERROR_ALREADY_EXISTS when the
  // name is taken, however many writers race for it.
  const Handle renamed = rename_at(handle_->dir, handle_->name, target_dir, target.filename(), !never_replace, target);
  committed_ = true;
  // Forcing the renamed file forces the file system's journal, which holds
  // the rename, as well.
  flush_file(renamed.handle, target);
  target_dir.sync();
  if (never_replace && other) handle_->dir.sync();
}

}  // namespace beta::platform
