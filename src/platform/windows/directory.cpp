#include "platform/windows/directory_handle.h"

#include <cerrno>
#include <cstring>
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

// Opens directory `name` inside the open directory `parent` as itself, never
// following a reparse point. Throws an operating-system error naming
// `reached`: ELOOP for a reparse point, ENOTDIR for anything else that is no
// directory, the system's code when nothing is there.
Handle open_below(HANDLE parent, const std::filesystem::path& name, ACCESS_MASK access,
                  const std::filesystem::path& reached) {
  DWORD error = 0;
  Handle next =
      open_relative(parent, name, access, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, error);
  if (!next.valid()) {
    // A reparse point to a file answers "not a directory"; say what it is.
    DWORD ignored = 0;
    const Handle entry = error == ERROR_DIRECTORY ? open_relative(parent, name, FILE_READ_ATTRIBUTES, kShareAll,
                                                                  FILE_OPEN, FILE_OPEN_REPARSE_POINT, ignored)
                                                  : Handle();
    if (entry.valid()) require_directory(entry.handle, reached);
    throw windows_error("NtCreateFile", reached, error);
  }
  require_directory(next.handle, reached);
  return next;
}

// Refuses a name that is not a single entry of its directory: a separator
// in it would be looked up through whatever the components before it are.
void require_single_name(const std::filesystem::path& name, const std::filesystem::path& path) {
  if (name.empty() || name.has_parent_path() || name.has_root_path() || name == L"." || name == L"..")
    throw errno_error("open", path, EINVAL);
}

// Deletes entry `name` of the open directory `parent`, and everything in it
// when it is a directory, relative to held handles only. Whatever is not a
// directory, a reparse point among them, goes by its own name.
bool remove_entry(HANDLE parent, const std::filesystem::path& name, const std::filesystem::path& path) {
  DWORD error = 0;
  const Handle entry = open_relative(parent, name, DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, kShareAll,
                                     FILE_OPEN, FILE_OPEN_REPARSE_POINT, error);
  if (!entry.valid()) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    throw windows_error("NtCreateFile", path, error);
  }
  const DWORD attributes = file_information(entry.handle, path).dwFileAttributes | reparse_attribute_seen(path);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // The names are read before any goes, so the listing never runs over
    // entries deleted under it.
    std::vector<std::wstring> names;
    for_each_listed(entry.handle, path, [&](std::wstring_view listed, DWORD) { names.emplace_back(listed); });
    for (const std::wstring& child : names) remove_entry(entry.handle, child, path / child);
  }
  delete_on_close(entry.handle, path);
  return true;
}

}  // namespace

void rename_relative(HANDLE entry, const Directory& to, const std::filesystem::path& to_name, bool replace,
                     const std::filesystem::path& target) {
  // The native call takes the name as given, relative to the target's held
  // directory; Wine's SetFileInformationByHandle makes a path of it against
  // the working directory instead.
  const std::wstring& text = to_name.native();
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFORMATION) + text.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = to.handle().handle;
  info->FileNameLength = static_cast<ULONG>(text.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, text.data(), info->FileNameLength);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      ::NtSetInformationFile(entry, &io, info, static_cast<ULONG>(buffer.size()), FileRenameInformation);
  if (status < 0) throw windows_error("NtSetInformationFile", target, ::RtlNtStatusToDosError(status));
}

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
    current = std::make_unique<DirectoryHandle>(
        open_below(current->handle, names[i], i + 1 == names.size() ? kLast : kWalk, reached));
  }
  return Directory(std::move(current), absolute);
}

Directory Directory::make_directory(const std::filesystem::path& name) const {
  const std::filesystem::path path = path_ / name;
  require_single_name(name, path);
  DWORD error = 0;
  Handle made = open_relative(handle_->handle, name, kLast, kShareAll, FILE_CREATE,
                              FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, error);
  if (made.valid()) {
    sync();
    return Directory(std::make_unique<DirectoryHandle>(std::move(made)), path);
  }
  if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) throw windows_error("NtCreateFile", path, error);
  return Directory(std::make_unique<DirectoryHandle>(open_below(handle_->handle, name, kLast, path)), path);
}

bool Directory::remove_tree(const std::filesystem::path& name) const {
  const std::filesystem::path path = path_ / name;
  require_single_name(name, path);
  return remove_entry(handle_->handle, name, path);
}

void Directory::rename_entry(const std::filesystem::path& name, const Directory& to,
                             const std::filesystem::path& to_name) const {
  // The entry is moved as itself, a reparse point included, as MoveFileExW
  // moves it; a file or a directory alike.
  DWORD error = 0;
  const Handle entry = open_relative(handle_->handle, name, DELETE | SYNCHRONIZE, kShareAll, FILE_OPEN,
                                     FILE_OPEN_REPARSE_POINT, error);
  if (!entry.valid()) throw windows_error("NtCreateFile", path_ / name, error);
  // A rename within one volume changes directory entries only, which NTFS
  // writes through its journal: what MOVEFILE_WRITE_THROUGH asks for.
  rename_relative(entry.handle, to, to_name, /*replace=*/true, to.path() / to_name);
}

bool Directory::remove_file(const std::filesystem::path& name) const {
  DWORD error = 0;
  const Handle entry = open_relative(handle_->handle, name, DELETE, kShareAll, FILE_OPEN,
                                     FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, error);
  if (!entry.valid()) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    throw windows_error("NtCreateFile", path_ / name, error);
  }
  delete_on_close(entry.handle, path_ / name);
  return true;  // the name goes as the handle closes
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
