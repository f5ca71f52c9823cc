#include "platform/windows/win32.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file_status.h"

namespace beta::platform {
namespace {

// An entry is opened as itself, for its attributes only: the reparse point
// and not what it names, a directory as well as a file, and no sharing mode
// of another open stands in the way.
constexpr DWORD kAsItself = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

bool absent(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Returns the kind and the link count of the open entry; with `identity`,
// its volume serial number and file index as well. `seen` are the entry's
// attributes as read without its handle (see reparse_attribute_seen).
EntryStatus status_of(HANDLE entry, const std::filesystem::path& path, bool identity, DWORD seen) {
  const BY_HANDLE_FILE_INFORMATION info = file_information(entry, path);
  const DWORD attributes = info.dwFileAttributes | (seen & FILE_ATTRIBUTE_REPARSE_POINT);
  EntryStatus status;
  status.exists = true;
  status.is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  status.is_directory = !status.is_link && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.is_regular = !status.is_link && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  status.link_count = info.nNumberOfLinks;
  if (identity) {
    status.device = info.dwVolumeSerialNumber;
    status.file_id = file_index(info);
  }
  return status;
}

std::string name_text(std::wstring_view name, const std::filesystem::path& dir) {
  std::optional<std::string> text = utf8_of_wide(name);
  if (!text) throw windows_error("list directory", dir, ERROR_NO_UNICODE_TRANSLATION);
  return std::move(*text);
}

// Calls `visit(name, attributes)` for every entry of `dir` but "." and "..",
// with the directory's own handle. With `follow` false a reparse point in the
// directory's own place is not followed but refused (ELOOP): a walk that
// checked the directory was none must not list whatever one put there since
// names.
template <typename Visit>
void for_each_entry(const std::filesystem::path& dir, Visit visit, bool follow) {
  DWORD error = 0;
  const Handle handle = open_path(dir, FILE_LIST_DIRECTORY, kShareAll, OPEN_EXISTING,
                                  follow ? FILE_FLAG_BACKUP_SEMANTICS : kAsItself, error);
  if (!handle.valid()) throw windows_error("CreateFileW", dir, error);
  const DWORD attributes = file_information(handle.handle, dir).dwFileAttributes;
  if (!follow && ((attributes | reparse_attribute_seen(dir)) & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    throw errno_error("open", dir, ELOOP);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) throw errno_error("open", dir, ENOTDIR);

  for_each_listed(handle.handle, dir,
                  [&](std::wstring_view name, DWORD listed) { visit(handle.handle, name, listed); });
}

// Reads the kind and link count of the entry `name` of the open directory
// `dir` from the entry itself, opened relative to the directory and not
// followed; `listed` are its attributes in the listing.
EntryStatus status_at(HANDLE dir, std::wstring_view name, DWORD listed, const std::filesystem::path& dir_path) {
  DWORD error = 0;
  const std::filesystem::path entry_name(name);
  const Handle entry =
      open_relative(dir, entry_name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT, error);
  if (!entry.valid()) {
    if (absent(error)) return {};
    throw windows_error("NtCreateFile", dir_path / entry_name, error);
  }
  return status_of(entry.handle, dir_path / entry_name, false, listed);
}

}  // namespace

bool names_ignore_case() { return true; }

EntryStatus entry_status(const std::filesystem::path& path) {
  DWORD error = 0;
  const Handle entry = open_path(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kAsItself, error);
  if (!entry.valid()) {
    if (absent(error)) return {};
    throw windows_error("CreateFileW", path, error);
  }
  return status_of(entry.handle, path, true, reparse_attribute_seen(path));
}

std::optional<ChangeIdentity> change_identity(const std::filesystem::path& path) {
  DWORD error = 0;
  const Handle entry = open_path(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kAsItself, error);
  if (!entry.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(entry.handle, &info) ||
      !::GetFileInformationByHandleEx(entry.handle, FileBasicInfo, &basic, sizeof basic))
    return std::nullopt;
  const DWORD attributes = info.dwFileAttributes | reparse_attribute_seen(path);
  constexpr DWORD kNotRegular = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  if ((attributes & kNotRegular) != 0 || info.nNumberOfLinks != 1) return std::nullopt;
  ChangeIdentity identity;
  identity.device = info.dwVolumeSerialNumber;
  identity.file_id = file_index(info);
  identity.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  identity.modified = basic.LastWriteTime.QuadPart;
  identity.changed = basic.ChangeTime.QuadPart;
  identity.link_count = info.nNumberOfLinks;
  return identity;
}

bool exists_followed(const std::filesystem::path& path) {
  DWORD error = 0;
  return open_path(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, error).valid();
}

namespace {

// The parts of REPARSE_DATA_BUFFER read here, which only the driver kit
// declares: the header, then for a symbolic link the four name fields and
// its flags, for a mount point the names alone.
constexpr std::size_t kReparseHeader = 8;
constexpr ULONG kRelativeLink = 1;  // SYMLINK_FLAG_RELATIVE

std::uint16_t word_at(const std::vector<std::byte>& data, std::size_t at) {
  std::uint16_t value;
  std::memcpy(&value, data.data() + at, sizeof value);
  return value;
}

}  // namespace

std::string read_link_text(const std::filesystem::path& path) {
  DWORD error = 0;
  const Handle link = open_path(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kAsItself, error);
  if (!link.valid()) throw windows_error("CreateFileW", path, error);
  std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD returned = 0;
  if (!::DeviceIoControl(link.handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), static_cast<DWORD>(data.size()),
                         &returned, nullptr))
    throw windows_error("DeviceIoControl(FSCTL_GET_REPARSE_POINT)", path, last_error());
  DWORD tag = 0;
  if (returned >= sizeof tag) std::memcpy(&tag, data.data(), sizeof tag);
  const bool symbolic = tag == IO_REPARSE_TAG_SYMLINK;
  if (!symbolic && tag != IO_REPARSE_TAG_MOUNT_POINT) throw errno_error("read link", path, EINVAL);
  const std::size_t names = kReparseHeader + 8 + (symbolic ? 4 : 0);
  if (returned < names) throw errno_error("read link", path, EINVAL);
  ULONG flags = 0;
  if (symbolic) std::memcpy(&flags, data.data() + kReparseHeader + 8, sizeof flags);
  // A relative link's text is its substitute name as written; an absolute
  // one's is the name it is shown by, without the \??\ of the NT form.
  const std::size_t field = symbolic && (flags & kRelativeLink) != 0 ? 0 : 4;
  const std::size_t offset = names + word_at(data, kReparseHeader + field);
  const std::size_t length = word_at(data, kReparseHeader + field + 2);
  if (offset + length > returned) throw errno_error("read link", path, EINVAL);
  std::wstring text(length / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data() + offset, text.size() * sizeof(wchar_t));
  std::optional<std::string> utf8 = utf8_of_wide(text);
  if (!utf8) throw windows_error("read link", path, ERROR_NO_UNICODE_TRANSLATION);
  return std::move(*utf8);
}

std::vector<DirEntry> list_directory(const std::filesystem::path& dir) {
  std::vector<DirEntry> entries;
  for_each_entry(
      dir,
      [&](HANDLE, std::wstring_view name, DWORD attributes) {
        entries.push_back({name_text(name, dir), (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                                     (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0});
      },
      /*follow=*/true);
  return entries;
}

std::vector<DirEntryStatus> list_directory_with_status(const std::filesystem::path& dir) {
  std::vector<DirEntryStatus> entries;
  for_each_entry(
      dir,
      [&](HANDLE handle, std::wstring_view name, DWORD attributes) {
        entries.push_back({name_text(name, dir), status_at(handle, name, attributes, dir)});
      },
      /*follow=*/false);
  return entries;
}

void for_each_entry_status(const std::filesystem::path& dir,
                           const std::function<void(std::string_view name, const EntryStatus& status)>& visit) {
  for_each_entry(
      dir,
      [&](HANDLE handle, std::wstring_view name, DWORD attributes) {
        visit(name_text(name, dir), status_at(handle, name, attributes, dir));
      },
      /*follow=*/false);
}

}  // namespace beta::platform
