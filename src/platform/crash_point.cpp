#include "platform/crash_point.h"

namespace beta::platform {

// Weak, so that a test build's own definition takes its place at link time.
[[gnu::weak]] void crash_point(CrashPoint, const std::filesystem::path&) {}

}  // namespace beta::platform
