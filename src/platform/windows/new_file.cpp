#include "platform/new_file.h"

#include <windows.h>

#include "platform/errors.h"

namespace beta::platform {

void write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw os_error("CreateFileW", path, static_cast<int>(::GetLastError()));
  DWORD written = 0;
  const BOOL ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  const DWORD code = ::GetLastError();
  ::CloseHandle(file);
  if (!ok || written != bytes.size()) throw os_error("WriteFile", path, static_cast<int>(code));
}

void set_owner_executable(const std::filesystem::path&, bool) {}

}  // namespace beta::platform
