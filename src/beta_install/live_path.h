#pragma once

#include <filesystem>
#include <string>

// Where a release path lives in a client root whose file system tells letter
// case apart. Every set of release paths is keyed by path key, so a live
// `data/pack01.pf` is the file of the row `Data/Pack01.pf`; staging,
// activation and recovery reach live files through these functions so that
// they agree with verification on which file a row means.
namespace beta {

// Returns the '/'-separated spelling under `root` of release path `path`: the
// release's own when an entry exists there; otherwise that of the existing
// entry whose components equal the release's component by component under
// path key (searched depth first, the release's spelling of each component
// before the others, those in name order); when there is none, the existing
// directories on the first such way followed by the release's spelling of the
// rest. Only directories (not links) are listed, and only when the release's
// spelling is missing, so where names ignore letter case (Windows) nothing is
// listed. The result is a release path for safe_local; nothing is checked or
// changed here.
std::string live_spelling(const std::filesystem::path& root, const std::string& path);

// Returns where a file of release path `path` is installed under `root`: the
// live spelling of its directory joined with the release's spelling of its
// name, so that a new file takes the release's name without starting a second
// folder beside one spelled otherwise.
std::string install_spelling(const std::filesystem::path& root, const std::string& path);

// Creates the missing directories above `path`, each forced to disk before
// the next is made in it. Each is made inside the one above it, held open
// from the deepest existing directory on (platform::Directory), so a link
// swapped into the path meanwhile is refused, never followed. Throws an
// operating-system error.
void create_parents_durably(const std::filesystem::path& path);

}  // namespace beta
