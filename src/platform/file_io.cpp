#include "platform/file_io.h"

#include <stdexcept>

namespace beta::platform {

std::string read_file(const std::filesystem::path& path, std::uint64_t limit) {
  InputFile file(path);
  std::string content;
  std::byte buffer[65536];
  for (std::size_t n; (n = file.read(buffer)) > 0;) {
    if (content.size() + n > limit) throw std::length_error("File exceeds " + std::to_string(limit) + " bytes: " + path.string());
    content.append(reinterpret_cast<const char*>(buffer), n);
  }
  return content;
}

}  // namespace beta::platform
