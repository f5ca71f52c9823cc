#include "beta_guard/inventory.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "beta_guard/manifest.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "platform/file_status.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

// Suffixes of code and shader files the game loads and runs: an unlisted one is
// a planted hook, never user data.
constexpr std::array<std::string_view, 11> kImmutableSuffixes = {".fx",  ".hf",  ".pf",  ".asi", ".dll", ".exe",
                                                                 ".flt", ".fxh", ".nsb", ".nsf", ".hlsl"};

// Folders whose content only ever comes from a release, whatever the suffix.
constexpr std::array<std::string_view, 8> kPackedPrefixes = {
    "data/interface/", "data/vaskoru/", "data/effect/",       "data/map/",
    "data/bin/",       "data/packs/",   "data/achievements/", "data/questassistant/"};

// The game compiles shaders here itself, so shader suffixes are expected.
constexpr std::string_view kGeneratedShaders = "data/shaders/generated/";

// The native text of `root` followed by the UTF-8 relative path `folder` +
// `name` ('/' separators). A template, so that only the branch of this
// platform's native string is compiled.
template <typename String>
String joined_native(const String& root, std::string_view folder, std::string_view name) {
  constexpr auto separator = std::filesystem::path::preferred_separator;
  String full;
  if constexpr (std::is_same_v<String, std::string>) {
    full.reserve(root.size() + 1 + folder.size() + name.size());
    full += root;
    if (!root.empty() && root.back() != separator) full += separator;
    full += folder;
    full += name;
  } else {
    std::u8string relative(folder.begin(), folder.end());
    relative.append(name.begin(), name.end());
    full = root;
    if (!root.empty() && root.back() != separator) full += separator;
    full += std::filesystem::path(relative).make_preferred().native();
  }
  return full;
}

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

// The arena's offsets and sizes are 32-bit: 4 GiB of keys and paths is tens
// of millions of files, far past any client.
constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max();

std::uint32_t hash_key(std::string_view key) {
  const std::size_t h = std::hash<std::string_view>{}(key);
  return static_cast<std::uint32_t>(h ^ (h >> 16 >> 16));
}

// The table stays at most three quarters full, so a probe always meets an
// empty slot.
bool fits(std::size_t entries, std::size_t capacity) { return 4 * entries <= 3 * capacity; }

std::size_t table_for(std::size_t entries) {
  std::size_t capacity = 16;
  while (!fits(entries, capacity)) capacity *= 2;
  return capacity;
}

struct Folder {
  std::filesystem::path path;
  std::string prefix;      // relative path with a trailing '/', on-disk case; "" at the root
  std::string prefix_key;  // the same, folded
};

}  // namespace

Inventory::Inventory(std::filesystem::path root, std::size_t entries, std::size_t text_bytes, KeyHash hash)
    : root_(std::move(root)), hash_(hash) {
  // Only the table is written now; the rest is touched as entries arrive.
  records_.reserve(entries);
  text_.reserve(std::min(text_bytes, kMaxText));
  grow_table(table_for(entries));
}

std::string_view Inventory::text(std::size_t offset, std::size_t size) const {
  return std::string_view(text_.data() + offset, size);
}

std::uint32_t Inventory::hash_of(std::string_view key) const { return hash_ ? hash_(key) : hash_key(key); }

bool Inventory::holds(const Record& r, std::string_view key) const {
  const FolderText& f = folders_[r.folder];
  return key.size() == f.key_size + r.key_size && key.starts_with(text(f.offset + f.relative_size, f.key_size)) &&
         key.ends_with(text(r.offset, r.key_size));
}

std::size_t Inventory::slot_of(std::string_view key, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t held = slots_[i];
    if (held == 0) return i;
    const Record& r = records_[held - 1];
    if (r.hash == hash && holds(r, key)) return i;
  }
}

void Inventory::grow_table(std::size_t capacity) {
  slots_.assign(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::size_t n = 0; n < records_.size(); ++n) {
    std::size_t i = records_[n].hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(n + 1);
  }
}

std::uint32_t Inventory::append(std::string_view first, std::string_view second) {
  if (first.size() + second.size() > kMaxText - text_.size()) throw std::length_error("Inventory too large");
  const auto offset = static_cast<std::uint32_t>(text_.size());
  text_ += first;
  text_ += second;
  return offset;
}

std::optional<std::string> Inventory::add(std::string_view key, std::string_view relative) {
  if (!fits(records_.size() + 1, slots_.size())) grow_table(table_for(records_.size() + 1));
  const std::uint32_t hash = hash_of(key);
  const std::size_t slot = slot_of(key, hash);
  if (slots_[slot] != 0) return entry(slots_[slot] - 1).relative;
  if (records_.size() >= kMaxText) throw std::length_error("Inventory too large");
  records_.push_back(record_of(hash, key, relative));
  slots_[slot] = static_cast<std::uint32_t>(records_.size());
  return std::nullopt;
}

void Inventory::replace(std::string_view key, std::string_view relative) {
  if (!add(key, relative)) return;  // not held before: added
  const std::uint32_t hash = hash_of(key);
  records_[slots_[slot_of(key, hash)] - 1] = record_of(hash, key, relative);
}

Inventory::Record Inventory::record_of(std::uint32_t hash, std::string_view key, std::string_view relative) {
  // Up to the last '/', kept once for the run of entries that share it.
  const std::string_view key_folder = key.substr(0, key.rfind('/') + 1);
  const std::string_view relative_folder = relative.substr(0, relative.rfind('/') + 1);
  const std::string_view key_name = key.substr(key_folder.size());
  const std::string_view relative_name = relative.substr(relative_folder.size());
  constexpr std::size_t kMaxName = std::numeric_limits<std::uint16_t>::max();
  if (key_name.size() > kMaxName || relative_name.size() > kMaxName) throw std::length_error("Inventory name too long");
  const auto same_folder = [&](const FolderText& f) {
    return text(f.offset, f.relative_size) == relative_folder &&
           text(f.offset + f.relative_size, f.key_size) == key_folder;
  };
  if (folders_.empty() || !same_folder(folders_.back()))
    folders_.push_back({append(relative_folder, key_folder), static_cast<std::uint32_t>(relative_folder.size()),
                        static_cast<std::uint32_t>(key_folder.size())});
  return {hash, static_cast<std::uint32_t>(folders_.size() - 1), append(key_name, relative_name),
          static_cast<std::uint16_t>(key_name.size()), static_cast<std::uint16_t>(relative_name.size())};
}

Inventory::Entry Inventory::entry(std::size_t i) const {
  const Record& r = records_.at(i);
  const FolderText& f = folders_[r.folder];
  Entry e;
  e.key.reserve(f.key_size + r.key_size);
  e.key.append(text(f.offset + f.relative_size, f.key_size)).append(text(r.offset, r.key_size));
  e.relative.reserve(f.relative_size + r.relative_size);
  e.relative.append(text(f.offset, f.relative_size)).append(text(r.offset + r.key_size, r.relative_size));
  return e;
}

bool Inventory::contains(std::string_view key) const {
  return !slots_.empty() && slots_[slot_of(key, hash_of(key))] != 0;
}

std::optional<std::filesystem::path> Inventory::find(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t held = slots_[slot_of(key, hash_of(key))];
  if (held == 0) return std::nullopt;
  const Record& r = records_[held - 1];
  const FolderText& f = folders_[r.folder];
  const std::string_view folder = text(f.offset, f.relative_size);
  const std::string_view name = text(r.offset + r.key_size, r.relative_size);
  return std::filesystem::path(joined_native(root_.native(), folder, name));
}

Inventory inspect_resources(const std::filesystem::path& root, const json::Value& manifest,
                            const std::unordered_set<std::string>& extra_expected) {
  const std::filesystem::path base = absolute_lexical(root);
  safe_local(base, "probe");

  // The keys of the rows, as validation folds them for its duplicate test.
  ReleaseKeys listed;
  validate_manifest(manifest, listed);
  const auto expected = [&](const std::string& key) { return listed.contains(key) || extra_expected.contains(key); };

  // An installed client holds about what its release lists, and a file's
  // relative path is about as long as its key; a quarter more leaves room for
  // user files. The text bound counts every folder once per file, where the
  // inventory keeps it once: room reserved and never used is never touched.
  const std::size_t listed_bytes = listed.text_bytes();
  const std::size_t entries = listed.size() + extra_expected.size();
  Inventory inventory(base, entries + entries / 4, 2 * (listed_bytes + listed_bytes / 4));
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
        stack.push_back({folder.path / platform::path_from_utf8(name), relative + '/', key + '/'});
        return;
      }
      if (status.link_count != 1) throw SecurityError("Hard link: " + relative);
      // The rule for unlisted files first: it reads only this entry's text,
      // where a lookup in the listed keys costs a few cache misses.
      if (!is_allowed_unlisted(key, relative) && !expected(key))
        throw SecurityError("Unexpected executable or protected resource: " + relative);
      // Where the file system tells letter case apart two live files can
      // share a key; the later one must not hide the earlier from every check
      // that follows. Where it does not, two names of one key are one file
      // (or, on a case-sensitive folder seen through such a system, whichever
      // the system opens by either name), and the later listing stands.
      if (const auto earlier = inventory.add(key, relative)) {
        if (!platform::names_ignore_case()) throw SecurityError("Duplicate path key: " + *earlier + " and " + relative);
        inventory.replace(key, relative);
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
