// The test processes on Windows: CreateProcessW with the arguments quoted as
// the C runtime splits them, pipes for the outputs, and NUL as input.
#include "support/process.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/utf8_path.h"
#include "support/windows/quoted_argument.h"

namespace beta::test {
namespace {

std::wstring wide(std::string_view utf8) { return platform::path_from_utf8(utf8).native(); }

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, program.native());
  for (const auto& a : args) append_quoted(line, wide(a));
  return line;
}

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A pipe whose writing end the child inherits and whose reading end stays here.
struct Pipe {
  OwnedHandle read, write;
  Pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!::CreatePipe(read.out(), write.out(), &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    ::SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0);
  }
};

std::string read_all(HANDLE h) {
  std::string text;
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  return text;
}

// Starts `program` with its standard output and error on `out` and `err`
// and its input on NUL. Returns the process handle.
OwnedHandle start(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::filesystem::path& cwd, HANDLE out, HANDLE err) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  OwnedHandle input(
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = input.get();
  si.hStdOutput = out;
  si.hStdError = err;
  std::wstring line = command_line(program, args);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
    throw std::runtime_error("CreateProcessW failed for " + platform::utf8_of(program));
  ::CloseHandle(pi.hThread);
  return OwnedHandle(pi.hProcess);
}

int wait_for_exit(HANDLE process) {
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, Stdout out) {
  Pipe out_pipe, err_pipe;
  if (out == Stdout::closed_pipe) out_pipe.read.reset();
  OwnedHandle process = start(program, args, cwd, out_pipe.write.get(), err_pipe.write.get());
  // Only the child holds the writing ends now, so each read ends when it does.
  out_pipe.write.reset();
  err_pipe.write.reset();
  ProcessResult result;
  std::thread err_reader([&] { result.err = read_all(err_pipe.read.get()); });
  if (out_pipe.read.get() != nullptr) result.out = read_all(out_pipe.read.get());
  err_reader.join();
  result.exit_status = wait_for_exit(process.get());
  return result;
}

// The Windows process handle is kept in the ChildProcess's descriptor slot.
ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Pipe out_pipe;
  OwnedHandle process = start(program, args, {}, out_pipe.write.get(), ::GetStdHandle(STD_ERROR_HANDLE));
  pid_ = static_cast<pid_t>(::GetProcessId(process.get()));
  process_ = process.release();
  out_ = out_pipe.read.release();
}

ChildProcess::~ChildProcess() {
  if (!reaped_) kill_and_wait(9);
  ::CloseHandle(static_cast<HANDLE>(out_));
  ::CloseHandle(static_cast<HANDLE>(process_));
}

std::string ChildProcess::read_line() {
  std::string line;
  char c;
  DWORD n = 0;
  while (::ReadFile(static_cast<HANDLE>(out_), &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int ChildProcess::kill_and_wait(int signal) {
  if (reaped_) return 0;
  ::TerminateProcess(static_cast<HANDLE>(process_), static_cast<UINT>(signal));
  const int code = wait_for_exit(static_cast<HANDLE>(process_));
  reaped_ = true;
  return code;
}

ForkedEnd run_forked(const std::function<int()>&) { throw std::logic_error("Windows cannot fork a process"); }

void kill_self() {
  ::TerminateProcess(::GetCurrentProcess(), kKillSignal);
  ::ExitProcess(kKillSignal);  // never reached: termination does not return
}

}  // namespace beta::test
