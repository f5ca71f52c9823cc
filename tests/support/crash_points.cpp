/*
 * Keeps one hook per kind of crash point and, when the program reaches a point, calls the hook set
 * for it with the path, or does nothing when none is set.
 */
#include "support/crash_points.h"

#include <atomic>

#include "platform/crash_point.h"

namespace beta {
namespace {

// Atomic, so that a test may change a hook while another thread reaches a crash point.
std::atomic<test::CrashHook> before_rename{nullptr};
std::atomic<test::CrashHook> before_sync{nullptr};
std::atomic<test::CrashHook> before_move{nullptr};
std::atomic<test::CrashHook> after_move{nullptr};

}  // namespace

void test::set_before_rename_hook(CrashHook hook) { before_rename.store(hook); }
void test::set_before_sync_hook(CrashHook hook) { before_sync.store(hook); }
void test::set_move_hooks(CrashHook before, CrashHook after) {
  before_move.store(before);
  after_move.store(after);
}

void platform::crash_point(CrashPoint point, const std::filesystem::path& path) {
  std::atomic<test::CrashHook>* hook = nullptr;
  switch (point) {
    case CrashPoint::before_rename: hook = &before_rename; break;
    case CrashPoint::before_sync: hook = &before_sync; break;
    case CrashPoint::before_move: hook = &before_move; break;
    case CrashPoint::after_move: hook = &after_move; break;
  }
  // Loaded once, so the pointer tested is the one called even if the hook is cleared in between.
  if (const test::CrashHook call = hook ? hook->load() : nullptr) call(path);
}

}  // namespace beta
