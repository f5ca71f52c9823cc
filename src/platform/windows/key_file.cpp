// Key files on Windows: the key directory inherits the user profile's ACL
// (the user, SYSTEM and Administrators); files are created with CREATE_NEW so
// an existing key is never replaced, and the passphrase is read from the
// console with ENABLE_ECHO_INPUT cleared. Not built on Linux.
#include "platform/key_file.h"

#include <windows.h>
#include <io.h>

#include <string>

namespace beta::platform {
namespace {

[[noreturn]] void fail(const std::string& what) { throw KeyFileError(what); }

// Reads one line into the passphrase's own buffer; false when nothing was
// read, or when the line does not fit.
bool read_line(HANDLE in, Passphrase& line) {
  // Tells an empty line from the end of input: a lone newline returns true with an empty
  // passphrase, no byte at all returns false. A last line without a newline still counts.
  bool any = false;
  char c = 0;
  for (;;) {
    DWORD n = 0;
    // Reading one byte at a time takes nothing past the newline, so whatever follows stays unread
    // for the descriptor's next reader.
    if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0) break;
    any = true;
    if (c == '\n') break;
    // Tested before the push, so exactly kMaxSize bytes followed by '\n' still fit.
    if (line.text().size() >= Passphrase::kMaxSize) {
      any = false;
      break;
    }
    line.push_back(c);
  }
  c = 0;
  // Drops the one '\r' of a CRLF ending: "abc\r\n" is returned as "abc".
  if (!line.empty() && line.text().back() == '\r') line.pop_back();
  return any;
}

}  // namespace

Passphrase read_passphrase_fd(int fd) {
  Passphrase line;
  // The descriptor keeps owning this handle, so it is not closed here.
  if (!read_line(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), line))
    fail("no passphrase on descriptor " + std::to_string(fd));
  return line;
}

Passphrase read_passphrase_terminal(std::string_view prompt) {
  // CONIN$ and CONOUT$ reach the console even when standard input or output is redirected.
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) {
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    fail("no console to ask for a passphrase; give one with --passphrase-fd");
  }
  SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  DWORD written = 0;
  WriteFile(out, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
  Passphrase line;
  const bool read = read_line(in, line);
  // The mode belongs to the console and not to this handle, so it would outlast the close. It is
  // put back before the result is checked, because fail() throws.
  SetConsoleMode(in, mode);
  // With echo off the user's Enter does not show, so the line break is written here.
  WriteFile(out, "\r\n", 2, &written, nullptr);
  CloseHandle(in);
  CloseHandle(out);
  if (!read) fail("no passphrase was typed");
  return line;
}

void make_private_directory(const std::filesystem::path& dir) {
  if (CreateDirectoryW(dir.c_str(), nullptr)) return;
  // A directory already there is accepted as it stands; a file of that name is an error.
  if (GetLastError() != ERROR_ALREADY_EXISTS || !std::filesystem::is_directory(dir))
    fail("cannot create the key directory " + dir.string());
}

void write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_EXISTS) fail(path.string() + " exists; a key file is never replaced");
    fail("cannot create " + path.string());
  }
  DWORD written = 0;
  const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size() && FlushFileBuffers(file);
  // Closed before the delete below: the handle shares nothing, so DeleteFileW would fail while it
  // is open.
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(path.c_str());
    fail("cannot write " + path.string());
  }
}

std::string read_private_file(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("cannot open " + path.string());
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  // The size is tested before the append, so the text ends at most 4096 bytes past 1 MiB.
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0 && text.size() <= (1u << 20))
    text.append(buffer, n);
  CloseHandle(file);
  return text;
}

void rename_private_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail, and write-through
  // returns only once the move is on disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
    fail(to.string() + " exists or cannot be written; a key file is never replaced");
}

}  // namespace beta::platform
