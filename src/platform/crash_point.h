#pragma once

#include <filesystem>

// The instants at which a crash or a power loss does the most harm: a durable
// file complete but not yet renamed into place, a move about to happen or just
// done, a directory about to be forced to disk.
//
// The shipped program passes through them without a trace: the definition in
// crash_point.cpp does nothing and is weak. Test builds link a definition of
// their own that replaces it, to fail or to kill the process at one of them;
// nothing in the program can turn them on.
namespace beta::platform {

enum class CrashPoint {
  before_rename,  // an atomic file's temporary is complete, forced and closed
  before_move,    // move_replacing is about to rename
  after_move,     // move_replacing renamed and forced both directories
  before_sync,    // sync_directory is about to force a directory
};

// Called at each such instant with the file or directory concerned. An
// exception thrown from a test build's definition ends the operation there,
// as a failing system call would.
void crash_point(CrashPoint point, const std::filesystem::path& path);

}  // namespace beta::platform
