#include "platform/windows/win32.h"

#include <cerrno>
#include <cstdint>

#include "platform/block_file.h"
#include "platform/durable_move.h"
#include "platform/file_status.h"

namespace beta::platform {

struct BlockHandle : Handle {
  using Handle::operator=;
};

namespace {

// The reparse point itself is opened, never what it names, and then refused;
// backup semantics let a directory open too, so that it is refused as one.
constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

}  // namespace

BlockFile::BlockFile(const std::filesystem::path& path, bool create)
    : handle_(std::make_unique<BlockHandle>()), path_(path) {
  DWORD error = 0;
  bool created = false;
  if (create) {
    // Exclusive creation first tells a new file from an existing one, so the
    // directory is forced to disk only when its entries changed.
    *handle_ = open_path(path, kAccess, kShareAll, CREATE_NEW, kFlags, error);
    created = handle_->valid();
  }
  if (!handle_->valid() && (!create || error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS))
    *handle_ = open_path(path, kAccess, kShareAll, OPEN_EXISTING, kFlags, error);
  if (!handle_->valid()) throw windows_error("CreateFileW", path, error);
  require_regular_file(handle_->handle, path);
  if (created) sync_directory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

BlockFile::~BlockFile() = default;
BlockFile::BlockFile(BlockFile&&) noexcept = default;
BlockFile& BlockFile::operator=(BlockFile&&) noexcept = default;

std::uint64_t BlockFile::size() const { return file_size(handle_->handle, path_); }

bool BlockFile::named_by(const std::filesystem::path& path) const {
  const BY_HANDLE_FILE_INFORMATION info = file_information(handle_->handle, path_);
  const EntryStatus named = entry_status(path);
  return named.exists && named.device == info.dwVolumeSerialNumber && named.file_id == file_index(info);
}

std::size_t BlockFile::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  std::size_t total = 0;
  while (total < buffer.size()) {
    const std::size_t n = platform::read_at(handle_->handle, offset + total, buffer.subspan(total), path_);
    if (n == 0) break;
    total += n;
  }
  return total;
}

void BlockFile::write_at(std::uint64_t offset, std::span<const std::byte> data) {
  write_all(handle_->handle, offset, data, path_);
}

std::uint64_t BlockFile::copy_from(LockedFile& source, std::uint64_t from, std::uint64_t at, std::uint64_t length) {
  // A plain copy through the two open handles: block cloning
  // (FSCTL_DUPLICATE_EXTENTS_TO_FILE) needs cluster-aligned ranges on ReFS,
  // which pieces of a pack are not.
  return copy_through(source, from, at, length);
}

void BlockFile::set_length(std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(INT64_MAX)) throw errno_error("set length", path_, EFBIG);
  // The file system gives the bytes past the old end as zeros.
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFileInformationByHandle(handle_->handle, FileEndOfFileInfo, &end, sizeof end))
    throw windows_error("SetFileInformationByHandle", path_, last_error());
}

void BlockFile::sync() { flush_file(handle_->handle, path_); }

}  // namespace beta::platform
