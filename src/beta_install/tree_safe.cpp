/*
 * Runs safe_local over a directory tree entry by entry, so a caller such as remove_tree meets a
 * refusal before it acts on the tree. tree_safe checks the top path and hands a directory to
 * check_below, which checks one whole level and then calls itself for each directory there. No
 * refusals are collected: the first one ends the walk as an exception.
 */
#include "beta_install/tree_safe.h"

#include <system_error>
#include <vector>

#include "beta_guard/path_rules.h"
#include "platform/file_status.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

using Skip = std::function<bool(const std::string&)>;

void check_below(const std::filesystem::path& root, const std::filesystem::path& dir, const std::string& relative,
                 const Skip& skip) {
  std::vector<platform::DirEntry> entries;
  try {
    entries = platform::list_directory(dir);
  } catch (const std::system_error&) {
    return;  // an unlistable directory has nothing we can walk into
  }
  // Points into `entries`, which must not be changed from here on.
  std::vector<const platform::DirEntry*> order;
  order.reserve(entries.size());
  const auto skipped = [&](const platform::DirEntry& e) { return skip && skip(relative + "/" + e.name); };
  for (const auto& e : entries)
    if (e.is_directory && !skipped(e)) order.push_back(&e);
  for (const auto& e : entries)
    if (!e.is_directory && !skipped(e)) order.push_back(&e);

  // The whole level passes before the loop below lists a directory of it.
  for (const auto* e : order) safe_local(root, relative + "/" + e->name);
  for (const auto* e : order)
    if (e->is_directory) check_below(root, dir / platform::path_from_utf8(e->name), relative + "/" + e->name, skip);
}

}  // namespace

std::filesystem::path tree_safe(const std::filesystem::path& root, const std::string& relative, const Skip& skip) {
  const std::filesystem::path target = safe_local(root, relative);
  const platform::EntryStatus st = platform::entry_status(target);
  if (st.exists && st.is_directory) check_below(root, target, relative, skip);
  return target;
}

}  // namespace beta
