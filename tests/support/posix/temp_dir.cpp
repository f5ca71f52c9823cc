/*
 * Deletes a path with everything beneath it, discarding the reported filesystem errors.
 */
#include "support/temp_dir.h"

#include <system_error>

namespace beta::test {

void remove_tree(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace beta::test
