#pragma once

#include <filesystem>

#include "beta_guard/command_line.h"

namespace beta {

struct HandoffPaths {
  std::filesystem::path client;  // absolute client root
  std::filesystem::path ready;   // absolute path of the ready marker
  std::filesystem::path staged;  // the candidate, spelled under `client` as activation compares it
};

// Returns the client root and the ready marker of a worker whose program is
// `executable`, after checking, in this order:
// - the executable lies in a directory named `worker-...` directly inside the
//   client root's `.launcher/workers`, and `--ready` is exactly `ready.json`
//   in that directory (SecurityError "Updater must run in its dedicated
//   internal worker directory");
// - both paths, taken relative to the client root's parent, pass safe_local
//   there (release-path rules, length, no link on the way, the executable no
//   hard link);
// - the ready marker does not exist yet, not even as a dangling link
//   ("Handoff marker already exists");
// - `--staged` lies directly in the client root's `.launcher/staging`, is
//   named `release-...` and has no ".", ".." or empty segment ("Invalid staged
//   candidate"). The candidate handed on is built from the client root as
//   given, so the activation that follows finds it exactly where this check
//   found it.
// Every path is made absolute against the working directory without resolving
// ".." or links; an absent `--ready` or `--staged` is the working directory.
HandoffPaths handoff_paths(const CommandLine& args, const std::filesystem::path& executable);

}  // namespace beta
