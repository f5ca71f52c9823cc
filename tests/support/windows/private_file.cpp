#include "support/private_file.h"

#include "platform/atomic_file.h"

namespace beta::test {

// A new file takes the access list its folder passes on; the tests' folders
// lie in the user's profile, which only the user (and the administrators)
// may read.
void write_private_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  platform::AtomicFile file(temporary);
  file.write(bytes);
  file.commit_as(path);
}

}  // namespace beta::test
