#include "beta_guard/activate.h"

#include <stdexcept>
#include <string>

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

// The sibling layout's first checks, which need nothing of its own journal.
std::optional<fs::path> activate_legacy(const fs::path& root, const std::optional<fs::path>& staged) {
  if (!staged || staged->empty()) throw SecurityError("Missing staged candidate");
  const fs::path candidate = absolute_lexical(*staged);
  const std::u8string name = candidate.filename().u8string();
  if (candidate.parent_path() != root.parent_path() / ".beta-staging" || !name.starts_with(u8"release-"))
    throw SecurityError("Candidate must be a sibling beta staging directory");
  throw std::runtime_error("Activation of a sibling beta staging directory is not available in this build yet");
}

}  // namespace

std::optional<fs::path> activate(const fs::path& root_arg, const std::optional<fs::path>& staged,
                                 const ReleaseManifest& manifest, const MoveOperation& move) {
  const fs::path root = absolute_lexical(root_arg);
  if (staged && !staged->empty() && absolute_lexical(*staged).parent_path() == root / ".launcher" / "staging") {
    activate_delta(root, *staged, manifest, move);
    return std::nullopt;
  }
  return activate_legacy(root, staged);
}

}  // namespace beta
