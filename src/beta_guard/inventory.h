#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/json.h"

// The one walk over a client root that every verification, staging and
// activation starts from.
namespace beta {

// Path key (the case-folded '/'-separated path below the scanned root) to the
// entry's full path in its on-disk letter case, in the platform's own form.
// Holds every entry that is not a directory; no two of them share a key. The
// paths are kept as text: a std::filesystem::path also keeps every component
// apart, several hundred bytes a file over a whole client.
using Inventory = std::unordered_map<std::string, std::filesystem::path::string_type>;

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
// names are case-sensitive). <relative> and <earlier> are '/'-separated in
// on-disk letter case. Throws
// SecurityError at the first refused entry and an operating-system error for a
// folder that cannot be listed. Writes nothing.
Inventory inspect_resources(const std::filesystem::path& root, const json::Value& manifest,
                            const std::unordered_set<std::string>& extra_expected = {});

}  // namespace beta
