#include "beta_install/workspace.h"

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_install/live_path.h"
#include "beta_install/tree_safe.h"
#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/file_status.h"

namespace beta {

std::filesystem::path workspace(const std::filesystem::path& root) {
  const std::filesystem::path dir = safe_local(root, ".launcher");
  // The directories above any entry of the workspace: the workspace itself
  // and each missing one above it, each forced into its parent, so nothing
  // kept in it can be lost with the folder's own entry.
  create_parents_durably(dir / "entry");
  if (!platform::entry_status(dir).is_directory) throw os_error("create directory", dir, ENOTDIR);
  return dir;
}

void remove_tree(const std::filesystem::path& root, const std::string& relative) {
  static constexpr std::array<std::string_view, 4> kDeletable = {"rollback", "staging", "downloads", "workers"};
  const std::string_view text = relative;
  bool allowed = false;
  if (text.starts_with(".launcher/")) {
    const std::string_view rest = text.substr(std::string_view(".launcher/").size());
    const std::string_view second = rest.substr(0, rest.find('/'));
    for (const auto name : kDeletable) allowed = allowed || second == name;
  }
  if (!allowed) throw SecurityError("Unsafe cleanup target");

  const std::filesystem::path target = tree_safe(root, relative);
  if (!platform::entry_status(target).is_directory) return;
  // Deleted through held directories: a link swapped in after the walk above
  // is removed itself, never followed.
  platform::Directory::open(target.parent_path()).remove_tree(target.filename());
}

}  // namespace beta
