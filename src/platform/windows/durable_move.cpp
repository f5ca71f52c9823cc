#include "platform/durable_move.h"

#include "platform/crash_point.h"

namespace beta::platform {

void sync_directory(const std::filesystem::path& dir) {
  crash_point(CrashPoint::before_sync, dir);
  // NTFS logs directory entries in its journal and offers no flush of a
  // directory to ask for: what was renamed with write-through stands.
}

}  // namespace beta::platform
