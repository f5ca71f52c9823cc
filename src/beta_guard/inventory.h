#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/json.h"

// The one walk over a client root that every verification, staging and
// activation starts from.
namespace beta {

// Path key (the case-folded '/'-separated path below the scanned root) to the
// entry's full path in its on-disk letter case. Holds every entry that is not a
// directory; no two of them share a key.
//
// Built for a whole client at once, so kept dense: one character arena holds
// each folder's relative path ('/'-separated, on-disk case, UTF-8) and key
// once, and each entry's last component in both forms; one small record per
// entry; an open-addressing table of record numbers. The full path is rebuilt
// from the root on lookup. A node per entry and two strings besides would be
// three allocations a file, and a scan's first call in a process would pay a
// page fault for every few files.
class Inventory {
 public:
  struct Entry {
    std::string key;
    std::string relative;
  };

  // How keys are hashed; tests pass one under which keys collide.
  using KeyHash = std::uint32_t (*)(std::string_view key);

  Inventory() = default;
  // Returns an empty inventory of the tree at `root`, with room reserved for
  // about `entries` entries and `text_bytes` bytes of text. Reserving is a
  // hint: the inventory grows past it. `hash` null: a hash of every byte.
  explicit Inventory(std::filesystem::path root, std::size_t entries = 0, std::size_t text_bytes = 0,
                     KeyHash hash = nullptr);

  // Adds `key` for the file at `relative` below the root and returns nothing;
  // when `key` is already held, adds nothing and returns the relative path
  // held for it. Entries added one folder after the other share the folder's
  // text. Throws std::length_error past 4 GiB of text or for a last component
  // of 64 KiB or more.
  std::optional<std::string> add(std::string_view key, std::string_view relative);
  // Makes `key` name the file at `relative` below the root, in place of the
  // entry it names (which keeps its place in the order of adding), or adds it.
  void replace(std::string_view key, std::string_view relative);

  // Returns the full path of the entry with `key` (the root joined with its
  // relative path), or nothing when there is none.
  std::optional<std::filesystem::path> find(std::string_view key) const;
  bool contains(std::string_view key) const;

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // Returns entry `i` (below size()) in the order of adding.
  Entry entry(std::size_t i) const;
  const std::filesystem::path& root() const { return root_; }

 private:
  // A folder's relative path, then its key, each with its trailing '/' ("" at
  // the root), at `offset` in the arena.
  struct FolderText {
    std::uint32_t offset;
    std::uint32_t relative_size;
    std::uint32_t key_size;
  };
  // An entry's last component, its key's form then its relative path's, at
  // `offset`; the rest is its folder's.
  struct Record {
    std::uint32_t hash;
    std::uint32_t folder;
    std::uint32_t offset;
    std::uint16_t key_size;
    std::uint16_t relative_size;
  };
  std::string_view text(std::size_t offset, std::size_t size) const;
  std::uint32_t append(std::string_view first, std::string_view second);
  // The record of `key` (hashed `hash`) at `relative`, its text appended.
  Record record_of(std::uint32_t hash, std::string_view key, std::string_view relative);
  std::uint32_t hash_of(std::string_view key) const;
  bool holds(const Record& r, std::string_view key) const;
  // The slot of `key`: the one holding its record, or the empty one where it
  // would go.
  std::size_t slot_of(std::string_view key, std::uint32_t hash) const;
  void grow_table(std::size_t capacity);

  std::filesystem::path root_;
  KeyHash hash_ = nullptr;
  std::string text_;                  // the arena
  std::vector<FolderText> folders_;
  std::vector<Record> records_;       // in the order of adding
  std::vector<std::uint32_t> slots_;  // record number + 1, 0 when empty; a power of two long
};

// Returns the inventory of `root` (made absolute first), or an empty one when
// `root` does not exist. The workspace `.launcher` at the top (in any letter
// case) is not entered. Checks, in this order: safe_local on "probe" under the
// root ("Reparse point in client root" and its other messages), validate_manifest
// on `manifest` (its messages), then every entry of the walk (folders after the
// folder that lists them, the last listed first): its relative path passes
// safe_relative (its messages); it is no link ("Reparse point: <relative>"); a
// non-directory has one link ("Hard link: <relative>") and is allowed, meaning
// its key is a manifest row's key or in `extra_expected`, or it lies under no
// packed prefix and carries no immutable suffix unless it lies under
// data/shaders/generated/ ("Unexpected executable or protected resource:
// <relative>"), and its key is not the key of a non-directory entry scanned
// before it ("Duplicate path key: <earlier> and <relative>", possible where
// names are case-sensitive; where they are not (platform::names_ignore_case)
// the later entry replaces the earlier instead). <relative> and <earlier> are
// '/'-separated in on-disk letter case. Throws
// SecurityError at the first refused entry and an operating-system error for a
// folder that cannot be listed. Writes nothing.
Inventory inspect_resources(const std::filesystem::path& root, const json::Value& manifest,
                            const std::unordered_set<std::string>& extra_expected = {});

}  // namespace beta
