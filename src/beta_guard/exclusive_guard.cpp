#include "beta_guard/exclusive_guard.h"

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_install/workspace.h"

namespace beta {

ExclusiveGuard::ExclusiveGuard(const std::filesystem::path& client) {
  const std::filesystem::path root = absolute_lexical(client);
  const std::filesystem::path lock_path = safe_local(root, ".launcher/guard.lock");
  workspace(root);
  lock_ = platform::ByteLock::try_acquire(lock_path);
  if (!lock_) throw SecurityError("Another beta verification/update is running");
}

}  // namespace beta
