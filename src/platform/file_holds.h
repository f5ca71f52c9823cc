#pragma once

#include <filesystem>
#include <memory>

// Files held open without sharing, so that a file some other process has open
// (a running game, its launcher) is found before anything replaces it.
namespace beta::platform {

class FileHolds {
 public:
  FileHolds();
  ~FileHolds();  // closes every held file
  FileHolds(const FileHolds&) = delete;
  FileHolds& operator=(const FileHolds&) = delete;

  // Opens the existing file at `path` without sharing and keeps it open until
  // release or destruction. Returns false when the system refuses that open
  // (the file is in use elsewhere).
  //
  // POSIX has no mandatory share modes: no open can show that another process
  // uses a file, so this opens nothing and returns true.
  // Windows (the port): CreateFileW(path, GENERIC_READ, 0 /* no sharing */,
  // nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr); INVALID_HANDLE_VALUE
  // returns false, any other handle is kept in the implementation's list and
  // closed with CloseHandle.
  bool hold(const std::filesystem::path& path);

  // Closes every held file now.
  void release();

 private:
  std::unique_ptr<struct HeldFiles> held_;  // the open handles (none on POSIX)
};

}  // namespace beta::platform
