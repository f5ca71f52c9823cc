#include "support/client_tree.h"

#include <windows.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/utf8_path.h"
#include "support/process.h"
#include "support/temp_dir.h"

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

namespace {

// Wine's own exports for translating between its drive paths and the Unix
// paths beneath them; both return memory of the process heap.
using UnixNameOf = char*(CDECL*)(LPCWSTR);
using DosNameOf = WCHAR*(CDECL*)(const char*);

template <typename Fn>
Fn wine_export(const char* name) {
  const auto fn =
      reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
  if (fn == nullptr) throw std::runtime_error(std::string("links are planted only under Wine, which exports ") + name);
  return fn;
}

std::string unix_name(const fs::path& path) {
  char* name = wine_export<UnixNameOf>("wine_get_unix_file_name")(path.c_str());
  if (name == nullptr) throw std::runtime_error("no Unix name for " + platform::utf8_of(path));
  std::string text = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return text;
}

fs::path dos_name(const char* unix_path) {
  WCHAR* name = wine_export<DosNameOf>("wine_get_dos_file_name")(unix_path);
  if (name == nullptr) throw std::runtime_error(std::string("no drive path for ") + unix_path);
  fs::path path(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return path;
}

}  // namespace

// Wine runs a Unix program given to CreateProcessW, but gives back no handle
// to wait on and connects none of its outputs. So the shell that makes the
// link then writes ln's exit status to a file of its own, renamed into place
// whole, and this waits for that file.
void plant_link(const fs::path& target, const fs::path& at) {
  const TempDir scratch;
  const fs::path status = scratch / "status";
  const std::string unix_target = target.is_absolute() ? unix_name(target) : platform::generic_utf8_of(target);
  run_process(dos_name("/bin/sh"), {"-c", R"(ln -s -- "$1" "$2"; echo $? > "$3.part" && mv -- "$3.part" "$3")", "sh",
                                    unix_target, unix_name(at), unix_name(status)});
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(status)) {
    if (std::chrono::steady_clock::now() > give_up)
      throw std::runtime_error("the Unix shell never planted the link " + platform::utf8_of(at));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (read_file(status) != "0\n") throw std::runtime_error("ln refused to plant the link " + platform::utf8_of(at));
}

std::uint64_t sealing_user_id() {
  throw std::runtime_error("Windows seals with DPAPI, whose envelopes carry no user id");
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
