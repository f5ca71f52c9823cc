#include "platform/windows/win32.h"

#include "platform/append_file.h"
#include "platform/durable_move.h"

namespace beta::platform {

struct AppendHandle : Handle {
  using Handle::operator=;
};

namespace {

// Appending only: every write lands at the end whatever the offset. The
// reparse point itself is opened, never what it names, and then refused;
// backup semantics let a directory open too, so that it is refused as one.
constexpr DWORD kAccess = GENERIC_READ | FILE_APPEND_DATA;
constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

}  // namespace

AppendFile::AppendFile(const std::filesystem::path& path) : handle_(std::make_unique<AppendHandle>()), path_(path) {
  // Exclusive creation first tells a new file from an existing one, so the
  // directory is forced to disk only when its entries changed.
  DWORD error = 0;
  bool created = true;
  *handle_ = open_path(path, kAccess, kShareAll, CREATE_NEW, kFlags, error);
  if (!handle_->valid() && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)) {
    created = false;
    *handle_ = open_path(path, kAccess, kShareAll, OPEN_EXISTING, kFlags, error);
  }
  if (!handle_->valid()) throw windows_error("CreateFileW", path, error);
  require_regular_file(handle_->handle, path);
  if (created) sync_directory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

AppendFile::~AppendFile() = default;
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;

std::uint64_t AppendFile::size() const { return file_size(handle_->handle, path_); }

void AppendFile::append(std::span<const std::byte> data) { write_all(handle_->handle, kEndOfFile, data, path_); }

void AppendFile::sync() { flush_file(handle_->handle, path_); }

std::size_t AppendFile::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  return platform::read_at(handle_->handle, offset, buffer, path_);
}

void AppendFile::close() {
  // The data was forced to disk before; a failing close loses nothing more.
  handle_->reset();
}

}  // namespace beta::platform
