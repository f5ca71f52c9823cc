#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The Unix side of a Windows test under Wine, for what Windows calls cannot
// do there (make a symbolic link) or cannot be trusted to do (remove a tree
// that holds one).
namespace beta::test {

// True when this process runs under Wine, which exports its path translations.
bool under_wine();

// Returns the Unix path that Wine maps `path` to. Throws outside Wine.
std::string unix_name(const std::filesystem::path& path);

// Runs the POSIX shell `script` with `args` as $1, $2, ... on the Unix side
// and waits for it to end. Throws std::runtime_error, naming `what`, when it
// exits with another status than 0 or never ends. Throws outside Wine.
void run_unix_shell(const std::string& script, const std::vector<std::string>& args, const std::string& what);

}  // namespace beta::test
