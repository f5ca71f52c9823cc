/*
 * Identifies processes by id and creation time, waits for them to end, and hashes and starts an
 * executable while it is held against change. A WatchedProcess or HeldExecutable comes from its
 * static factory, which returns null when the open fails, so an object handed out has a valid
 * handle until it is destroyed. For a held file, digest() reads through that handle, and start()
 * relies on it still being open.
 */
#include "platform/windows/win32.h"

#include "platform/process.h"

#include <vector>

#include "platform/errors.h"
#include "platform/sha256.h"

namespace beta::platform {

std::int64_t own_process_id() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

std::filesystem::path own_executable() {
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A path that does not fit is cut off and reported as the full buffer size, so that value is a
  // failure just as 0 is.
  if (n == 0 || n >= buffer.size()) throw os_error("GetModuleFileNameW", {}, static_cast<int>(::GetLastError()));
  buffer.resize(n);
  return std::filesystem::path(buffer);
}

namespace {

// The creation FILETIME as one 64-bit value: high word shifted left by 32,
// combined with the low word.
std::optional<std::int64_t> creation_time(HANDLE process) {
  FILETIME creation, exit, kernel, user;
  if (!::GetProcessTimes(process, &creation, &exit, &kernel, &user)) return std::nullopt;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) |
                                   creation.dwLowDateTime);
}

}  // namespace

// Uses the same helper as WatchedProcess::start_time(), so the two values for one process are
// equal. Compared along with the id, they tell a process from a later one that was given the same
// id.
std::int64_t own_start_time() {
  const auto start = creation_time(::GetCurrentProcess());
  if (!start) throw os_error("GetProcessTimes", {}, static_cast<int>(::GetLastError()));
  return *start;
}

struct ProcessHandle {
  HANDLE handle = nullptr;
  ~ProcessHandle() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
};

WatchedProcess::WatchedProcess() : handle_(std::make_unique<ProcessHandle>()) {}
WatchedProcess::~WatchedProcess() = default;

std::unique_ptr<WatchedProcess> WatchedProcess::open(std::int64_t pid) {
  // The cast to DWORD below would wrap a larger value: 4294967297 would open process 1.
  if (pid <= 0 || pid > 0xffffffffLL) return nullptr;
  std::unique_ptr<WatchedProcess> process(new WatchedProcess());
  // 0x101000: SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION.
  process->handle_->handle = ::OpenProcess(0x101000, FALSE, static_cast<DWORD>(pid));
  if (process->handle_->handle == nullptr) return nullptr;
  return process;
}

// The open handle keeps the process object alive, so this can still be answered after the process
// has ended.
std::optional<std::int64_t> WatchedProcess::start_time() const { return creation_time(handle_->handle); }

bool WatchedProcess::wait(std::int64_t limit_ms) {
  // A limit of 0 asks without waiting, and a process that has already ended gives true at once.
  return ::WaitForSingleObject(handle_->handle, static_cast<DWORD>(limit_ms)) == WAIT_OBJECT_0;
}

struct HeldFile {
  // CreateFileW reports failure with this value and not with null as OpenProcess does, so the two
  // holders test for different empty values.
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~HeldFile() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

HeldExecutable::HeldExecutable() : held_(std::make_unique<HeldFile>()) {}
HeldExecutable::~HeldExecutable() = default;

std::unique_ptr<HeldExecutable> HeldExecutable::hold(const std::filesystem::path& path) {
  std::unique_ptr<HeldExecutable> file(new HeldExecutable());
  // Read sharing only: nobody may write, rename or delete it while held.
  file->held_->handle =
      ::CreateFileW(long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file->held_->handle == INVALID_HANDLE_VALUE) return nullptr;
  return file;
}

std::string HeldExecutable::digest() {
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  LARGE_INTEGER zero{};
  // Rewinds first, since reading moves the handle's position; a second call would otherwise hash
  // nothing.
  if (!::SetFilePointerEx(held_->handle, zero, nullptr, FILE_BEGIN))
    throw os_error("SetFilePointerEx", {}, static_cast<int>(::GetLastError()));
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(held_->handle, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
      throw os_error("ReadFile", {}, static_cast<int>(::GetLastError()));
    // A read that succeeds with 0 bytes is the end of the file.
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), n));
  }
  return sha.finish_hex();
}

void HeldExecutable::start(const std::filesystem::path& argv0, const std::filesystem::path& cwd) {
  // The held file's path is the whole command line; the sharing of the open
  // handle keeps that path on the hashed file until the process has started.
  std::wstring command = L"\"" + argv0.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer. Naming
  // argv0 as the application avoids a search, and FALSE keeps the held handle from being
  // inherited.
  if (!::CreateProcessW(argv0.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &startup,
                        &info))
    throw os_error("CreateProcessW", argv0, static_cast<int>(::GetLastError()));
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
}

namespace {

std::wstring widen(std::string_view utf8) {
  // The first call only measures, the second fills. With the length passed in, no terminating null
  // is counted: the two UTF-8 bytes of "é" give n = 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

}  // namespace

void show_error_box(std::string_view title, std::string_view text) {
  // No owner window; modal to the worker, which waits here until it closes.
  ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_ICONERROR);
}

}  // namespace beta::platform
