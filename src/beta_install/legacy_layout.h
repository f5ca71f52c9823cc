#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json.h"

// What the older whole-directory layout beside the client root shares between
// its activation and its retirement: the client's name, its journals, and the
// removal of whole directories outside the workspace.
namespace beta {

// The journal of the latest sibling activation, in the client root's parent.
inline constexpr std::string_view kLegacyJournal = ".beta-activation.json";

// Returns the last component of the absolute client root as UTF-8 text.
std::string client_name(const std::filesystem::path& root);

// Returns the JSON value in the plain journal, marker or result file at
// `path`, read as UTF-8. Throws an operating-system error when it cannot be
// read, and MalformedInput (naming `what`) when it is larger than any such
// file or not JSON.
json::Value read_json_file(const std::filesystem::path& path, std::string_view what);

// Returns the JSON object in the plain journal or result file at `path`, read
// as UTF-8. Throws an operating-system error when it cannot be read, and
// MalformedInput (naming `what`) when it is larger than any such file, not JSON
// or not an object.
json::Value read_json_object(const std::filesystem::path& path, std::string_view what);

// Returns the member `key` of `object` when it is a string, "" otherwise.
std::string text_member(const json::Value& object, std::string_view key);

// Deletes the directory at `dir` with everything in it, never following a
// link: its parent is reached without a link (ELOOP otherwise) and the tree
// is deleted through held directories (platform::Directory::remove_tree), so
// a link inside is removed itself. The caller has checked the tree. Throws an
// operating-system error, leaving deleted what was deleted before it.
void remove_directory_tree(const std::filesystem::path& dir);

}  // namespace beta
