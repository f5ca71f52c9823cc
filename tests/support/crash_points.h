#pragma once

#include <filesystem>

// The test build's side of the program's crash points: a hook per kind, set
// by a test and called in place of the program's silent pass. Linking this
// replaces the program's weak, empty definition.
namespace beta::test {

using CrashHook = void (*)(const std::filesystem::path& path);

// Called with an atomic file's temporary once it is complete, forced to disk
// and closed, just before its rename; a throw leaves the temporary in place,
// as a crash at that moment would.
void set_before_rename_hook(CrashHook hook);
// Called with a directory just before it is forced to disk; a throw ends the
// sync there, as a failing fsync would.
void set_before_sync_hook(CrashHook hook);
// Called with the source before, and with the target after, every durable
// move.
void set_move_hooks(CrashHook before, CrashHook after);

// Sets BETA_TEST_KILL_AT=N while it lives: a test build of the program started
// meanwhile kills itself with SIGKILL at the Nth crash point it reaches.
class KillAt {
 public:
  explicit KillAt(long point);
  ~KillAt();
  KillAt(const KillAt&) = delete;
  KillAt& operator=(const KillAt&) = delete;
};

}  // namespace beta::test
