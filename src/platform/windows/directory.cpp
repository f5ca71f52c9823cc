#include "platform/windows/directory_handle.h"

#include <cerrno>
#include <string>
#include <vector>

#include "platform/crash_point.h"
#include "platform/directory.h"
#include "platform/errors.h"

namespace beta::platform {

Directory::Directory(std::unique_ptr<DirectoryHandle> handle, std::filesystem::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
Directory::~Directory() = default;
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;

namespace {

// Components on the way are opened for lookup only; the directory itself also
// for listing. Every sharing mode is granted, as a POSIX open excludes no
// one: what is opened through the handle is found relative to it, so a
// rename of the directory cannot redirect it.
constexpr ACCESS_MASK kWalk = FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK kLast = kWalk | FILE_LIST_DIRECTORY;

// Refuses `reached` unless it is a directory and no reparse point. The top of
// the file system is read through its handle alone: Wine shows a drive's
// root, which is a link on the Unix side, as a reparse point.
void require_directory(HANDLE handle, const std::filesystem::path& reached, bool top = false) {
  const DWORD attributes =
      file_information(handle, reached).dwFileAttributes | (top ? 0 : reparse_attribute_seen(reached));
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) throw errno_error("open", reached, ELOOP);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) throw errno_error("open", reached, ENOTDIR);
}

}  // namespace

Directory Directory::open(const std::filesystem::path& path) {
  const std::filesystem::path absolute = windows_absolute(path);
  std::vector<std::filesystem::path> names;
  for (const auto& component : absolute.relative_path())
    if (!component.empty()) names.push_back(component);
  // The top of the file system: the drive's root, or a share's (\\server\share).
  std::filesystem::path reached = absolute.root_path();
  if (reached.native().starts_with(LR"(\\)") && !names.empty()) {
    reached /= names.front();
    reached += L"\\";
    names.erase(names.begin());
  }

  DWORD error = 0;
  auto current = std::make_unique<DirectoryHandle>(open_path(reached, names.empty() ? kLast : kWalk, kShareAll,
                                                             OPEN_EXISTING,
                                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                                             error));
  if (!current->valid()) throw windows_error("CreateFileW", reached, error);
  require_directory(current->handle, reached, /*top=*/true);
  for (std::size_t i = 0; i < names.size(); ++i) {
    reached /= names[i];
    const ACCESS_MASK access = i + 1 == names.size() ? kLast : kWalk;
    auto next = std::make_unique<DirectoryHandle>(open_relative(
        current->handle, names[i], access, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, error));
    if (!next->valid()) {
      // A reparse point to a file answers "not a directory"; say what it is.
      DWORD ignored = 0;
      const Handle entry = error == ERROR_DIRECTORY ? open_relative(current->handle, names[i], FILE_READ_ATTRIBUTES,
                                                                    kShareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT,
                                                                    ignored)
                                                    : Handle();
      if (entry.valid()) require_directory(entry.handle, reached);
      throw windows_error("NtCreateFile", reached, error);
    }
    require_directory(next->handle, reached);
    current = std::move(next);
  }
  return Directory(std::move(current), absolute);
}

DirectoryIdentity Directory::identity() const {
  const BY_HANDLE_FILE_INFORMATION info = file_information(handle_->handle, path_);
  return DirectoryIdentity{info.dwVolumeSerialNumber, file_index(info)};
}

void Directory::sync() const {
  crash_point(CrashPoint::before_sync, path_);
  // NTFS logs directory entries in its journal and offers no flush of a
  // directory to ask for: a rename made with write-through stands.
}

}  // namespace beta::platform
