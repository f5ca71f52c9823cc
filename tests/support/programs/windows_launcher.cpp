// A stand-in for the game's launcher on Windows, for the handoff with real
// processes under Wine. It is both sides of the handoff:
//
//   windows_launcher hand-over PROGRAM CLIENT STATE LOG [SCENARIO [stay]]
//
// stages with PROGRAM (`stage --client CLIENT --state STATE`), copies PROGRAM
// into CLIENT\.launcher\workers\worker-<32 hex>\beta-guard.exe, starts that
// copy with `handoff` and its own process id and creation FILETIME, waits for
// the worker's ready.json and exits. The worker's standard output and error
// go to LOG. SCENARIO changes what it claims: "self" (the default, all as a
// launcher passes it), "wrong-start" (its creation time plus one),
// "zero-start" (0), or "foreign-candidate" (a candidate directory
// release-000... of no release, made in the staging directory, in place of
// the staged one). With "stay" it does not exit
// once the worker is ready but waits for the worker to end. What it did goes
// to standard output: the worker's command line, then "ready" or "worker
// ended", then (with "stay") "worker exited N", N its exit status.
//
// Started with no arguments, as the worker restarts the installed launcher,
// it records that it ran in .launcher\launcher-ran.txt under its working
// directory: "cwd=" that directory and "cmdline=" its whole command line,
// each on a line of its own; written to a temporary and renamed, so a reader
// sees all of it or nothing.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.h"
#include "support/windows/quoted_argument.h"

namespace {

using beta::test::append_quoted;

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
  return text;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "windows_launcher: %s failed (%lu)\n", what.c_str(), ::GetLastError());
  std::exit(1);
}

std::uint64_t creation_time(HANDLE process) {
  FILETIME creation, exit, kernel, user;
  if (!::GetProcessTimes(process, &creation, &exit, &kernel, &user)) fail("GetProcessTimes");
  return (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

// Starts `program` with `args` (quoted after the program's own path) in
// `cwd`, input from NUL, standard output appended to `output` and standard
// error to `errors`; returns the process handle and the command line.
std::pair<HANDLE, std::wstring> start(const std::wstring& program, const std::vector<std::wstring>& args,
                                      const std::wstring& output, const std::wstring& errors, const std::wstring& cwd) {
  std::wstring line;
  append_quoted(line, program);
  for (const auto& a : args) append_quoted(line, a);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in =
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  const auto append_to = [&inherit](const std::wstring& path) {
    return ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE out = append_to(output);
  HANDLE err = append_to(errors);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE)
    fail("CreateFileW of the streams");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  std::wstring mutable_line = line;
  const BOOL started = ::CreateProcessW(program.c_str(), mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        cwd.c_str(), &startup, &info);
  ::CloseHandle(in);
  ::CloseHandle(out);
  ::CloseHandle(err);
  if (!started) fail("CreateProcessW of " + utf8(program));
  ::CloseHandle(info.hThread);
  return {info.hProcess, line};
}

DWORD wait_for_exit(HANDLE process) {
  ::WaitForSingleObject(process, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(process, &status);
  return status;
}

std::string read_file(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::wstring random_worker_name() {
  std::random_device source;
  static const char digits[] = "0123456789abcdef";
  std::wstring name = L"worker-";
  for (int i = 0; i < 32; ++i) name += static_cast<wchar_t>(digits[source() % 16]);
  return name;
}

int hand_over(const std::vector<std::wstring>& args) {
  const std::wstring& program = args.at(0);
  const std::wstring& client = args.at(1);
  const std::wstring& state = args.at(2);
  const std::wstring& log = args.at(3);
  const std::wstring scenario = args.size() > 4 ? args[4] : L"self";
  const bool stay = args.size() > 5 && args[5] == L"stay";

  // 1. Stage, and take the candidate the result names.
  const std::wstring stage_out = log + L".stage";
  const auto [stager, stage_line] =
      start(program, {L"stage", L"--client", client, L"--state", state}, stage_out, stage_out + L".err", client);
  const DWORD staged = wait_for_exit(stager);
  ::CloseHandle(stager);
  const std::string stage_result = read_file(stage_out);
  const std::string stage_errors = read_file(stage_out + L".err");
  ::DeleteFileW(stage_out.c_str());
  ::DeleteFileW((stage_out + L".err").c_str());
  if (staged != 0) {
    std::printf("stage failed (%lu): %s\n", staged, stage_errors.c_str());
    return 1;
  }
  const std::string line = stage_result.substr(0, stage_result.find_first_of("\r\n"));
  std::wstring candidate = wide(beta::json::parse(line).at("StagedDirectory").as_string());
  if (scenario == L"foreign-candidate") {
    // A candidate of a release that is not the one the worker authenticates.
    candidate = client + L"\\.launcher\\staging\\release-" + std::wstring(64, L'0');
    ::CreateDirectoryW(candidate.c_str(), nullptr);
  }

  // 2. A worker directory of its own, with a copy of the program.
  const std::wstring workers = client + L"\\.launcher\\workers";
  ::CreateDirectoryW(workers.c_str(), nullptr);
  const std::wstring worker = workers + L"\\" + random_worker_name();
  if (!::CreateDirectoryW(worker.c_str(), nullptr)) fail("CreateDirectoryW of the worker directory");
  const std::wstring copy = worker + L"\\beta-guard.exe";
  if (!::CopyFileW(program.c_str(), copy.c_str(), TRUE)) fail("CopyFileW");
  const std::wstring ready = worker + L"\\ready.json";

  // 3. Who it says it is.
  const std::uint64_t pid = ::GetCurrentProcessId();
  std::uint64_t start_time = creation_time(::GetCurrentProcess());
  if (scenario == L"wrong-start") {
    start_time += 1;
  } else if (scenario == L"zero-start") {
    start_time = 0;
  } else if (scenario != L"self" && scenario != L"foreign-candidate") {
    fail("unknown scenario " + utf8(scenario));
  }

  // 4. Start the worker as a launcher does, and wait for its marker.
  const auto [worker_process, worker_line] =
      start(copy,
            {L"handoff", L"--client", client, L"--state", state, L"--staged", candidate, L"--parent-pid",
             std::to_wstring(pid), L"--parent-start", std::to_wstring(start_time), L"--ready", ready},
            log, log, client);
  std::printf("worker=%s\n", utf8(worker_line).c_str());
  std::fflush(stdout);
  for (;;) {
    if (::GetFileAttributesW(ready.c_str()) != INVALID_FILE_ATTRIBUTES) {
      std::printf("ready\n");
      break;
    }
    if (::WaitForSingleObject(worker_process, 20) == WAIT_OBJECT_0) {
      std::printf("worker ended\n");
      break;
    }
  }
  std::fflush(stdout);
  if (stay) std::printf("worker exited %lu\n", wait_for_exit(worker_process));
  ::CloseHandle(worker_process);
  return 0;
}

int record_run() {
  std::wstring cwd(32768, L'\0');
  const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
  if (n == 0 || n >= cwd.size()) fail("GetCurrentDirectoryW");
  cwd.resize(n);
  const std::string text = "cwd=" + utf8(cwd) + "\ncmdline=" + utf8(::GetCommandLineW()) + "\n";
  const std::wstring record = cwd + L"\\.launcher\\launcher-ran.txt";
  const std::wstring temporary = record + L".tmp";
  {
    std::ofstream out(std::filesystem::path(temporary), std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) fail("writing the record");
  }
  if (!::MoveFileExW(temporary.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING)) fail("MoveFileExW");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 1) return record_run();
  std::vector<std::wstring> args(argv + 2, argv + argc);
  if (std::wstring(argv[1]) == L"hand-over" && args.size() >= 4) return hand_over(args);
  std::fprintf(stderr, "usage: windows_launcher [hand-over PROGRAM CLIENT STATE LOG [SCENARIO [stay]]]\n");
  return 2;
}
