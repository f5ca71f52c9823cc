// Holds the file named by its argument open as a running game holds its
// files: for reading, sharing reading and writing but not deletion, so no
// other process can delete, rename or replace it meanwhile. Says "held" on
// standard output and keeps it until the process is killed.
#include <windows.h>

#include <shellapi.h>

#include <cstring>

int main() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr || count != 2) return 64;
  const HANDLE file = ::CreateFileW(args[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ::LocalFree(args);
  const char* said = file == INVALID_HANDLE_VALUE ? "failed\n" : "held\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), said, static_cast<DWORD>(std::strlen(said)), &written, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  for (;;) ::Sleep(INFINITE);
}
