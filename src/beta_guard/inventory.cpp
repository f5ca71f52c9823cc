#include "beta_guard/inventory.h"

#include <array>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "beta_guard/manifest.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "platform/file_status.h"

namespace beta {
namespace {

// Suffixes of code and shader files the game loads and runs: an unlisted one is
// a planted hook, never user data.
constexpr std::array<std::string_view, 11> kImmutableSuffixes = {".fx",  ".hf",  ".pf",  ".asi", ".dll", ".exe",
                                                                 ".flt", ".fxh", ".nsb", ".nsf", ".hlsl"};

// Folders whose content only ever comes from a release, whatever the suffix.
constexpr std::array<std::string_view, 8> kPackedPrefixes = {
    "data/interface/", "data/vaskoru/", "data/effect/",  "data/map/",
    "data/bin/",       "data/packs/",   "data/achievements/", "data/questassistant/"};

// The game compiles shaders here itself, so shader suffixes are expected.
constexpr std::string_view kGeneratedShaders = "data/shaders/generated/";

bool is_allowed_unlisted(std::string_view key, const std::string& relative) {
  for (const auto prefix : kPackedPrefixes)
    if (key.starts_with(prefix)) return false;
  if (key.starts_with(kGeneratedShaders)) return true;
  // The on-disk name, lower-cased, not the folded key: folding maps more
  // characters to ASCII than lower-casing does.
  const std::string suffix = path_suffix(relative);
  for (const auto immutable : kImmutableSuffixes)
    if (suffix == immutable) return false;
  return true;
}

struct Folder {
  std::filesystem::path path;
  std::string prefix;      // relative path with a trailing '/', on-disk case; "" at the root
  std::string prefix_key;  // the same, folded
};

}  // namespace

Inventory inspect_resources(const std::filesystem::path& root, const json::Value& manifest,
                            const std::unordered_set<std::string>& extra_expected) {
  const std::filesystem::path base = absolute_lexical(root);
  safe_local(base, "probe");

  // The keys of the rows, as validation folds them for its duplicate test.
  std::unordered_set<std::string> listed;
  validate_manifest(manifest, listed);
  const auto expected = [&](const std::string& key) { return listed.contains(key) || extra_expected.contains(key); };

  Inventory inventory;
  inventory.reserve(listed.size());  // an installed client holds about what its release lists
  std::vector<Folder> stack;
  stack.push_back({base, {}, {}});
  // One buffer each for the entry's relative path and key, refilled per entry.
  std::string relative;
  std::string key;
  while (!stack.empty()) {
    const Folder folder = std::move(stack.back());
    stack.pop_back();
    // A folder can be swapped for a link after its parent was listed; the walk
    // must not follow it elsewhere.
    const auto refuse_link = [&] {
      if (folder.prefix.empty()) throw SecurityError("Reparse point in client root");
      throw SecurityError("Reparse point: " + folder.prefix.substr(0, folder.prefix.size() - 1));
    };
    const platform::EntryStatus self = platform::entry_status(folder.path);
    if (!self.exists) continue;
    if (self.is_link) refuse_link();

    const auto visit = [&](std::string_view name, const platform::EntryStatus& status) {
      relative.assign(folder.prefix);
      relative += name;
      // The prefix passed these rules when its folder was listed.
      safe_relative_below(relative, folder.prefix.size());
      if (!status.exists) return;  // removed since the listing: nothing left to vouch for
      if (status.is_link) throw SecurityError("Reparse point: " + relative);
      // Folding works code point by code point, so the folded prefix can be reused.
      key.assign(folder.prefix_key);
      append_path_key(key, name);

      if (status.is_directory) {
        if (key == ".launcher") return;
        stack.push_back({folder.path / name, relative + '/', key + '/'});
        return;
      }
      if (status.link_count != 1) throw SecurityError("Hard link: " + relative);
      if (!expected(key) && !is_allowed_unlisted(key, relative))
        throw SecurityError("Unexpected executable or protected resource: " + relative);
      // Where names differ in letter case two live files can share a key; the
      // later one must not hide the earlier from every check that follows.
      std::filesystem::path::string_type full;
      full.reserve(folder.path.native().size() + 1 + name.size());
      full += folder.path.native();
      full += std::filesystem::path::preferred_separator;
      full += name;
      const auto [at, inserted] = inventory.try_emplace(key, std::move(full));
      if (!inserted) {
        const std::string earlier = std::filesystem::path(at->second).lexically_relative(base).generic_string();
        throw SecurityError("Duplicate path key: " + earlier + " and " + relative);
      }
    };
    // The listing does not follow a link either: one put in the folder's
    // place since the check above makes it fail, and is refused as a link.
    try {
      platform::for_each_entry_status(folder.path, visit);
    } catch (const std::system_error&) {
      if (platform::entry_status(folder.path).is_link) refuse_link();
      throw;
    }
  }
  return inventory;
}

}  // namespace beta
