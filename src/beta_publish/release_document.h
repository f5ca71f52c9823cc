#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.h"

// The release document of a client tree, as the owners publish it.
namespace beta::publish {

// Returns the path of every regular file under `client`, relative to it and
// written with '/', sorted. Throws std::runtime_error for a link anywhere in
// the tree (a release holds files) or when `client` is not a directory.
std::vector<std::string> client_files(const std::filesystem::path& client);

// Returns the validated release document of `client`: Channel, Version
// (`version`, decimal digits), and one row per file with its size and
// SHA-256, pack rows of MIN_SIZE bytes or more carrying their block maps and
// their weak sums (PIECES_MEMBER).
json::Value release_document(const std::filesystem::path& client, const std::string& version);

}  // namespace beta::publish
