#include "platform/file_io.h"
#include "platform/utf8_path.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace beta::platform {

std::optional<std::string> read_rest(InputFile& file, std::uint64_t limit) {
  // One byte more than allowed is room enough to see that a file is too long.
  const std::uint64_t room = limit < UINT64_MAX ? limit + 1 : UINT64_MAX;
  constexpr std::uint64_t kGrowth = std::uint64_t{1} << 20;
  std::string bytes;
  // The size now plus that byte, so that a file that stays as it is ends in
  // one pass with a read that gives nothing.
  bytes.resize(static_cast<std::size_t>(std::min(file.size(), room - 1) + 1));
  std::size_t held = 0;
  for (;;) {
    if (held == bytes.size()) {
      if (held >= room) return std::nullopt;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(held + kGrowth, room)));
    }
    const std::size_t n = file.read(std::as_writable_bytes(std::span(bytes.data() + held, bytes.size() - held)));
    if (n == 0) break;
    held += n;
  }
  if (held > limit) return std::nullopt;
  bytes.resize(held);
  return bytes;
}

std::string read_file(const std::filesystem::path& path, std::uint64_t limit) {
  InputFile file(path);
  std::optional<std::string> content = read_rest(file, limit);
  if (!content) throw std::length_error("File exceeds " + std::to_string(limit) + " bytes: " + utf8_of(path));
  return std::move(*content);
}

}  // namespace beta::platform
