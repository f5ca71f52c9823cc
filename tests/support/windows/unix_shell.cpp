#include "support/windows/unix_shell.h"

#include <windows.h>

#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/utf8_path.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace beta::test {

namespace fs = std::filesystem;

namespace {

// Wine's own exports for translating between its drive paths and the Unix
// paths beneath them; both return memory of the process heap.
using UnixNameOf = char*(CDECL*)(LPCWSTR);
using DosNameOf = WCHAR*(CDECL*)(const char*);

template <typename Fn>
Fn wine_export(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}

template <typename Fn>
Fn required_wine_export(const char* name) {
  const Fn fn = wine_export<Fn>(name);
  if (fn == nullptr) throw std::runtime_error(std::string("only Wine exports ") + name);
  return fn;
}

fs::path dos_name(const char* unix_path) {
  WCHAR* name = required_wine_export<DosNameOf>("wine_get_dos_file_name")(unix_path);
  if (name == nullptr) throw std::runtime_error(std::string("no drive path for ") + unix_path);
  fs::path path(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return path;
}

}  // namespace

bool under_wine() { return wine_export<UnixNameOf>("wine_get_unix_file_name") != nullptr; }

std::string unix_name(const fs::path& path) {
  char* name = required_wine_export<UnixNameOf>("wine_get_unix_file_name")(path.c_str());
  if (name == nullptr) throw std::runtime_error("no Unix name for " + platform::utf8_of(path));
  std::string text = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return text;
}

// Wine runs a Unix program given to CreateProcessW, but gives back no handle
// to wait on and connects none of its outputs. So the shell writes the
// script's exit status to a file of the system's temporary folder, renamed
// into place whole, and this waits for that file. (Not a TempDir: removing
// one runs this.)
void run_unix_shell(const std::string& script, const std::vector<std::string>& args, const std::string& what) {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::string name = "beta-unix-status-";
  {
    std::lock_guard lock(mutex);
    name += std::to_string(random());
  }
  const fs::path status = fs::temp_directory_path() / name;
  std::vector<std::string> line = {"-c", "(" + script + R"(); echo $? > "$0.part" && mv -- "$0.part" "$0")",
                                   unix_name(status)};
  line.insert(line.end(), args.begin(), args.end());
  run_process(dos_name("/bin/sh"), line);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!fs::exists(status)) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the Unix shell never ended: " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string code = read_file(status);
  fs::remove(status);
  if (code != "0\n") throw std::runtime_error("the Unix shell failed: " + what);
}

}  // namespace beta::test
