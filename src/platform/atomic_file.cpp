/*
 * Builds a randomly named temporary path and passes it to the private constructor with its
 * exclusive flag set.
 */
#include "platform/atomic_file.h"

#include <string>

#include "platform/random.h"

namespace beta::platform {

AtomicFile AtomicFile::create_unique(const std::filesystem::path& dir, std::string_view prefix,
                                     std::string_view suffix) {
  return AtomicFile(dir / (std::string(prefix) + random_hex(16) + std::string(suffix)), true);
}

}  // namespace beta::platform
