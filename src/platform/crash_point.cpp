#include "platform/crash_point.h"

namespace beta::platform {

#if defined(_WIN32)
// The mingw-w64 linker never resolves a reference from another object to a
// weak definition. This one stands alone in its archive member, so the
// linker takes it only when nothing linked before the library (a test
// build's own definition, as an object) has defined the name.
void crash_point(CrashPoint, const std::filesystem::path&) {}
#else
// Weak, so that a test build's own definition takes its place at link time.
[[gnu::weak]] void crash_point(CrashPoint, const std::filesystem::path&) {}
#endif

}  // namespace beta::platform
