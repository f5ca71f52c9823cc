#include "beta_cache/locked_read.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sha256.h"

namespace beta {

LockedRead locked_read(const std::filesystem::path& path) { return LockedRead(path); }

std::string stream_digest(LockedRead& file) {
  // 1 MiB reads make the system calls negligible beside the hashing while the
  // buffer stays small.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::byte> buffer(kPiece);
  platform::Sha256 hash;
  std::uint64_t offset = 0;
  for (std::size_t n; (n = file.read_at(offset, buffer)) > 0; offset += n) hash.update(std::span(buffer.data(), n));
  return hash.finish_hex();
}

}  // namespace beta
