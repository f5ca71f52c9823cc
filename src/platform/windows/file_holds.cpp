/*
 * Holds files open with no sharing, so that other opens to read, write or delete them fail until
 * release() or destruction closes the handles.
 */
#include "platform/windows/win32.h"

#include "platform/file_holds.h"

#include <vector>

namespace beta::platform {

struct HeldFiles {
  std::vector<HANDLE> handles;
  ~HeldFiles() { close_all(); }
  void close_all() {
    for (HANDLE handle : handles) ::CloseHandle(handle);
    handles.clear();
  }
};

FileHolds::FileHolds() : held_(std::make_unique<HeldFiles>()) {}
FileHolds::~FileHolds() = default;

bool FileHolds::hold(const std::filesystem::path& path) {
  held_->handles.reserve(held_->handles.size() + 1);  // a handle once opened is never lost
  const HANDLE handle = ::CreateFileW(long_path(path).c_str(), GENERIC_READ, 0 /* no sharing */, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A missing file or one already open elsewhere gives false, and the holds taken before it stay
  // in place.
  if (handle == INVALID_HANDLE_VALUE) return false;
  held_->handles.push_back(handle);
  return true;
}

bool FileHolds::proven() const { return true; }

void FileHolds::release() { held_->close_all(); }

}  // namespace beta::platform
