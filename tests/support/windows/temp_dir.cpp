#include "support/temp_dir.h"

#include <system_error>

#include "support/windows/unix_shell.h"

namespace beta::test {

// Wine shows a Unix link to a folder as a folder, so the Windows removal goes
// into it, and one to nothing not at all, so the folder holding it never
// empties: the Unix side removes what it planted.
void remove_tree(const std::filesystem::path& path) noexcept {
  try {
    if (under_wine()) return run_unix_shell(R"(rm -rf -- "$1")", {unix_name(path)}, "removing " + path.string());
  } catch (...) {
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace beta::test
