#include "beta_guard/journal.h"

#include <string>

#include "platform/atomic_file.h"

namespace beta {

void save_journal(const std::filesystem::path& path, const json::Value& data) {
  std::filesystem::path temporary = path;
  temporary.replace_extension(".tmp");
  // Serialised first: a value that cannot be written leaves no temporary.
  const std::string text = json::dump(data, json::Separators::spaced);
  platform::AtomicFile file(temporary);
  file.write(text);
  file.commit_as(path);
}

}  // namespace beta
