#include "beta_cache/protect.h"

#include <cstdint>

#include "platform/directory.h"

namespace beta {
namespace {

void append_big_endian(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

std::string protect(std::string_view data, bool unprotect) { return protect(data, unprotect, platform::Sealer()); }

std::string protect(std::string_view data, bool unprotect, const platform::Sealer& sealer, std::string_view binding) {
  return unprotect ? sealer.unseal(data, binding) : sealer.seal(data, binding);
}

std::string sealed_file_binding(const std::filesystem::path& root, std::string_view name) {
  const platform::DirectoryIdentity identity = platform::Directory::open(root).identity();
  std::string binding;
  append_big_endian(binding, name.size());
  binding += name;
  append_big_endian(binding, identity.volume);
  append_big_endian(binding, identity.file);
  return binding;
}

}  // namespace beta
