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

  // Opens the existing file at `path` so that no other process shares it, and
  // keeps it open until release or destruction. Returns false when the system
  // refuses because the file is in use elsewhere.
  //
  // Linux: opens the file read-only (never following a link in its place,
  // never waiting) and takes a write lease on it (F_SETLEASE, F_WRLCK), which
  // the kernel grants only while no other descriptor, memory mapping or
  // running program holds the file; EAGAIN returns false. Descriptors of this
  // process count as well: a caller must not hold the file open itself. While
  // held, another process's open of the file waits until the hold is
  // released; this process is not signalled for it. A file system or a file
  // that takes no lease (EINVAL: leases disabled or not supported there;
  // EACCES or EPERM: a file neither owned by this user nor leasable with
  // CAP_LEASE) cannot show use, and is held without one (returns true;
  // proven() tells). Any other failure to open throws an operating-system
  // error: it proves nothing about use. So many files may be held at once that
  // the first hold raises the process's descriptor limit to its hard limit.
  // Windows: CreateFileW(path, GENERIC_READ, 0 /* no sharing */, nullptr,
  // OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr); INVALID_HANDLE_VALUE
  // returns false, any other handle is kept and closed with CloseHandle.
  bool hold(const std::filesystem::path& path);

  // Returns false when some file was held without proof that no other
  // process has it (Linux: no lease could be taken). Windows: always true.
  bool proven() const;

  // Closes every held file now.
  void release();

 private:
  std::unique_ptr<struct HeldFiles> held_;  // the open descriptors or handles
};

}  // namespace beta::platform
