#include "beta_install/live_path.h"

#include <algorithm>
#include <vector>

#include "beta_guard/path_rules.h"
#include "platform/directory.h"
#include "platform/file_status.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

std::string live_spelling(const fs::path& root, const std::string& path) {
  // The usual case costs one status and no listing.
  if (platform::entry_status(root / platform::path_from_utf8(path)).exists) return path;
  const std::vector<std::string> parts = components(path);
  // Depth first over the spellings of each component, the release's own
  // first: on a case-sensitive file system `Data/` and `data/` may both
  // exist, and the file can be in either.
  std::string first_miss;  // the first spelling tried, when nothing exists
  bool have_miss = false;
  const auto search = [&](const auto& self, const fs::path& dir, std::size_t i, const std::string& prefix) -> bool {
    std::vector<std::string> names;
    if (platform::entry_status(dir / platform::path_from_utf8(parts[i])).exists) names.push_back(parts[i]);
    if (platform::entry_status(dir).is_directory) {
      const std::string key = path_key(parts[i]);
      std::vector<std::string> others;
      for (const platform::DirEntry& entry : platform::list_directory(dir))
        if (entry.name != parts[i] && path_key(entry.name) == key) others.push_back(entry.name);
      std::sort(others.begin(), others.end());
      names.insert(names.end(), others.begin(), others.end());
    }
    for (const std::string& name : names) {
      const std::string spelled = prefix.empty() ? name : prefix + "/" + name;
      if (i + 1 == parts.size()) {
        first_miss = spelled;
        return true;
      }
      const fs::path below = dir / platform::path_from_utf8(name);
      if (platform::entry_status(below).is_directory && self(self, below, i + 1, spelled)) return true;
    }
    if (!have_miss) {
      // The release's spelling from here on, below the first spelling found.
      have_miss = true;
      first_miss = prefix;
      for (std::size_t j = i; j < parts.size(); ++j) first_miss += (first_miss.empty() ? "" : "/") + parts[j];
    }
    return false;
  };
  (void)search(search, root, 0, "");
  return first_miss;
}

std::string install_spelling(const fs::path& root, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return live_spelling(root, path.substr(0, slash)) + path.substr(slash);
}

void create_parents_durably(const fs::path& path) {
  std::vector<fs::path> missing;  // the names to create, deepest first
  fs::path existing = path.parent_path();
  for (; !platform::entry_status(existing).exists && existing.has_relative_path(); existing = existing.parent_path())
    missing.push_back(existing.filename());
  if (missing.empty()) return;
  // Each directory is made inside the one made before it, held open, so a
  // link swapped into the path meanwhile is never followed.
  platform::Directory dir = platform::Directory::open(existing);
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) dir = dir.make_directory(*name);
}

}  // namespace beta
