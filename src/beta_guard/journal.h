#pragma once

#include <filesystem>

#include "platform/json.h"

namespace beta {

// Stores `data` at `path` as a plain journal: spaced ASCII JSON, members in
// their own order, no final line end. The text goes to a temporary sibling (the
// last extension of the name replaced by ".tmp", or ".tmp" appended to a name
// without one), is forced to disk and replaces `path` in one atomic step. Runs
// no path checks of its own: the caller passes a path it has resolved. Throws an
// operating-system error on failure, leaving the previous file untouched (the
// temporary may remain).
void save_journal(const std::filesystem::path& path, const json::Value& data);

}  // namespace beta
