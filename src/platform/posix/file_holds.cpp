#include "platform/file_holds.h"

namespace beta::platform {

// Nothing is opened on POSIX (see the header), so nothing is held.
struct HeldFiles {};

FileHolds::FileHolds() : held_(std::make_unique<HeldFiles>()) {}
FileHolds::~FileHolds() = default;

bool FileHolds::hold(const std::filesystem::path& /*path*/) { return true; }

void FileHolds::release() {}

}  // namespace beta::platform
