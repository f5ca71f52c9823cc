#include "support/client_tree.h"

#include <windows.h>

#include <stdexcept>

#include "platform/utf8_path.h"
#include "support/windows/unix_shell.h"

namespace beta::test {

namespace fs = std::filesystem;

// Windows has no immutable attribute; the read-only one refuses writes,
// deletion and replacement of a file to everyone but a caller that clears it
// first. A folder's read-only attribute refuses nothing, so a folder never
// becomes immutable.
bool Immutable::set(bool on) {
  const std::wstring name = path_.native();
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  const DWORD wanted = on ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  return ::SetFileAttributesW(name.c_str(), wanted) != 0;
}

// Made from the Unix side; a target is translated only when absolute.
void plant_link(const fs::path& target, const fs::path& at) {
  run_unix_shell(R"(ln -s -- "$1" "$2")",
                 {target.is_absolute() ? unix_name(target) : platform::generic_utf8_of(target), unix_name(at)},
                 "planting the link " + platform::utf8_of(at));
}

std::uint64_t sealing_user_id() {
  throw std::runtime_error("Windows seals with DPAPI, whose envelopes carry no user id");
}

namespace {

// The file at `path` opened for its attributes, closed when it goes.
struct AttributeHandle {
  HANDLE handle;
  AttributeHandle(const fs::path& path, DWORD access)
      : handle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {
    if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + platform::utf8_of(path));
  }
  ~AttributeHandle() { ::CloseHandle(handle); }
  AttributeHandle(const AttributeHandle&) = delete;
  AttributeHandle& operator=(const AttributeHandle&) = delete;
};

}  // namespace

std::int64_t modification_time(const fs::path& path) {
  const AttributeHandle file(path, FILE_READ_ATTRIBUTES);
  FILETIME written{};
  if (!::GetFileTime(file.handle, nullptr, nullptr, &written))
    throw std::runtime_error("cannot read the times of " + platform::utf8_of(path));
  return static_cast<std::int64_t>((std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
}

void set_modification_time(const fs::path& path, std::int64_t time) {
  const AttributeHandle file(path, FILE_WRITE_ATTRIBUTES);
  const auto bits = static_cast<std::uint64_t>(time);
  const FILETIME written{static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
  if (!::SetFileTime(file.handle, nullptr, nullptr, &written))
    throw std::runtime_error("cannot set the times of " + platform::utf8_of(path));
}

std::optional<ChangeIdentity> change_identity(const fs::path& path) {
  const HANDLE file =
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  const bool read = ::GetFileInformationByHandle(file, &info) &&
                    ::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic);
  ::CloseHandle(file);
  if (!read) return std::nullopt;
  return ChangeIdentity{.file_id = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
                        .change_time = basic.ChangeTime.QuadPart};
}

// A file's access list could refuse its owner a read on Windows, but Wine
// enforces none.
std::optional<fs::path> unopenable_file(const fs::path&) { return std::nullopt; }

// The earlier envelopes are of the POSIX sealer's form, which Windows never
// wrote.
std::string earlier_file_binding(const std::filesystem::path&, std::string_view) {
  throw std::runtime_error("no earlier sealed files on Windows");
}

}  // namespace beta::test
