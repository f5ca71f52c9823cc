/*
 * Creates a file that must not exist yet and writes its bytes in one call, throwing when either
 * step fails.
 */
#include "platform/windows/win32.h"

#include "platform/new_file.h"

namespace beta::platform {

void write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE file = ::CreateFileW(long_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw windows_error("CreateFileW", path, last_error());
  DWORD written = 0;
  const BOOL ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  // Read before CloseHandle, which may change the thread's last error.
  const DWORD code = ::GetLastError();
  ::CloseHandle(file);
  if (!ok || written != bytes.size()) throw windows_error("WriteFile", path, code);
}

// Windows has no owner-executable mode bit, so nothing is done.
void set_owner_executable(const std::filesystem::path&, bool) {}

}  // namespace beta::platform
