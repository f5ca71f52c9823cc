#pragma once

#include <filesystem>
#include <string>

namespace beta {

// Returns the resolved workspace `<root>/.launcher` after creating it and every
// missing directory above it, the client root included. Throws the path rules'
// SecurityError, or an operating-system error when it cannot be created.
std::filesystem::path workspace(const std::filesystem::path& root);

// Deletes the directory tree at `relative` under the absolute client `root`.
// Only ".launcher/rollback", ".launcher/staging", ".launcher/downloads",
// ".launcher/workers" and what lies below them may be deleted ("Unsafe cleanup
// target" otherwise), and only after tree_safe accepted every entry, so nothing
// is deleted when any entry is refused. A missing target or a file does nothing.
void remove_tree(const std::filesystem::path& root, const std::string& relative);

}  // namespace beta
