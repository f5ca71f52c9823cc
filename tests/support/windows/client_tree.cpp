#include "support/client_tree.h"

#include <windows.h>

#include <stdexcept>

namespace beta::test {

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

// The earlier envelopes are of the POSIX sealer's form, which Windows never
// wrote.
std::string earlier_file_binding(const std::filesystem::path&, std::string_view) {
  throw std::runtime_error("no earlier sealed files on Windows");
}

}  // namespace beta::test
