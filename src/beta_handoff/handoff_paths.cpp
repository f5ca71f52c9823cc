#include "beta_handoff/handoff_paths.h"

#include <string>

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

// An absent or empty option names the working directory.
fs::path absolute_or_here(const std::optional<std::string>& option) {
  return absolute_lexical(option && !option->empty() ? platform::path_from_utf8(*option) : fs::current_path());
}

bool named_with(const fs::path& path, std::string_view prefix) {
  return platform::utf8_of(path.filename()).starts_with(prefix);
}

// Resolves `path`, which lies under `client`, under the client root's parent,
// so that the client directory's own name is checked as well.
void check_under_parent(const fs::path& client, const fs::path& path) {
  const fs::path parent = client.parent_path();
  safe_local(parent, platform::generic_utf8_of(path.lexically_relative(parent)));
}

// True when `path` has a ".", ".." or empty segment (two separators in a row
// after its root): a spelling whose meaning depends on how it is normalised.
bool has_dot_or_empty_segment(const fs::path& path) {
  const fs::path relative = path.relative_path();
  for (const fs::path& part : relative)
    if (part == "." || part == ".." || part.empty()) return true;
  // Iteration and the generic form both fold repeated separators, so the
  // native text is read.
  const auto& text = relative.native();
  const auto separator = [](auto c) { return c == '/' || c == fs::path::preferred_separator; };
  for (std::size_t i = 1; i < text.size(); ++i)
    if (separator(text[i]) && separator(text[i - 1])) return true;
  return false;
}

}  // namespace

HandoffPaths handoff_paths(const CommandLine& args, const fs::path& executable) {
  const fs::path client = absolute_lexical(platform::path_from_utf8(args.client));
  const fs::path program = absolute_lexical(executable);
  const fs::path ready = absolute_or_here(args.ready);
  // The program's own path comes from the system with "." and ".." resolved;
  // the paths a launcher gives are compared in the same form.
  const auto same = [](const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); };

  const fs::path worker = program.parent_path();
  if (!same(worker.parent_path(), client / ".launcher" / "workers") || !named_with(worker, "worker-") ||
      !same(ready, worker / "ready.json"))
    throw SecurityError("Updater must run in its dedicated internal worker directory");

  check_under_parent(client, program);
  check_under_parent(client, ready);

  std::error_code ec;
  if (fs::symlink_status(ready, ec).type() != fs::file_type::not_found)
    throw SecurityError("Handoff marker already exists");

  const fs::path staged = absolute_or_here(args.staged);
  if (has_dot_or_empty_segment(staged) || !same(staged.parent_path(), client / ".launcher" / "staging") ||
      !named_with(staged, "release-"))
    throw SecurityError("Invalid staged candidate");
  return {client, ready, client / ".launcher" / "staging" / staged.filename()};
}

}  // namespace beta
