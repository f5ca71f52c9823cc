#include "platform/windows/directory_handle.h"

#include "platform/directory.h"
#include "platform/file_io.h"

namespace beta::platform {

struct FileHandle : Handle {
  using Handle::operator=;
};

namespace {

// The reparse point itself is opened, never what it names, and then refused;
// backup semantics let a directory open too, so that it is refused as one.
// Every sharing mode is granted: a read excludes no one, as on POSIX.
constexpr DWORD kPathFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN;
constexpr ULONG kRelativeOptions = FILE_OPEN_REPARSE_POINT | FILE_SEQUENTIAL_ONLY;

}  // namespace

InputFile::InputFile(const std::filesystem::path& path) : handle_(std::make_unique<FileHandle>()), path_(path) {
  DWORD error = 0;
  *handle_ = open_path(path, GENERIC_READ, kShareAll, OPEN_EXISTING, kPathFlags, error);
  if (!handle_->valid()) throw windows_error("CreateFileW", path, error);
  require_regular_file(handle_->handle, path_);
}

InputFile::InputFile(const Directory& dir, const std::filesystem::path& name)
    : handle_(std::make_unique<FileHandle>()), path_(dir.path() / name) {
  DWORD error = 0;
  *handle_ = open_relative(dir.handle().handle, name, GENERIC_READ, kShareAll, FILE_OPEN, kRelativeOptions, error);
  if (!handle_->valid()) throw windows_error("NtCreateFile", path_, error);
  require_regular_file(handle_->handle, path_);
}

InputFile::~InputFile() = default;
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

std::size_t InputFile::read(std::span<std::byte> buffer) { return read_some(handle_->handle, buffer, path_); }

std::uint64_t InputFile::size() const { return file_size(handle_->handle, path_); }

}  // namespace beta::platform
