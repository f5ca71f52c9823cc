#pragma once

#include <filesystem>
#include <optional>

#include "platform/byte_lock.h"

namespace beta {

// The exclusive guard of one client root: a one-byte lock on
// `.launcher/guard.lock`, held from construction to destruction, so that two
// runs never work on the same client root at once.
class ExclusiveGuard {
 public:
  // Resolves `.launcher/guard.lock` under the absolute `client` with the path
  // rules, creates the workspace, then takes the lock without waiting. Throws
  // SecurityError "Another beta verification/update is running" when another
  // process holds it. The lock file is never deleted and keeps its one byte.
  explicit ExclusiveGuard(const std::filesystem::path& client);

 private:
  std::optional<platform::ByteLock> lock_;
};

}  // namespace beta
