/*
 * Seals and unseals data, binding a sealed file's envelope to the file's name. Sealing uses only
 * the current binding; unsealing first reads the version from the envelope, because the binding
 * must be chosen before it can be opened.
 */
#include "beta_cache/protect.h"

#include <cstdint>

#include "platform/directory.h"

namespace beta {
namespace {

void append_big_endian(std::string& out, std::uint64_t value) {
  // Most significant byte first: the length 13 of "integrity.dat" becomes seven zero bytes and
  // then 0x0D.
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(static_cast<std::uint8_t>(value >> shift));
}

// The binding of an envelope of the earlier version: the name's binding, then
// the identity of the client root it was sealed in.
std::string earlier_binding(const std::filesystem::path& root, std::string_view name) {
  const platform::DirectoryIdentity identity = platform::Directory::open(root).identity();
  std::string binding = sealed_file_binding(name);
  append_big_endian(binding, identity.volume);
  append_big_endian(binding, identity.file);
  return binding;
}

}  // namespace

std::string protect(std::string_view data, bool unprotect) {
  const platform::Sealer sealer;
  return unprotect ? sealer.unseal(data) : sealer.seal(data);
}

std::string sealed_file_binding(std::string_view name) {
  std::string binding;
  // The fixed-width length marks where the name ends, so the volume and file index that
  // earlier_binding appends cannot pass for part of a name.
  append_big_endian(binding, name.size());
  binding += name;
  return binding;
}

std::string protect_file(std::string_view data, bool unprotect, const platform::Sealer& sealer,
                         const std::filesystem::path& root, std::string_view name) {
  if (!unprotect) return sealer.seal(data, sealed_file_binding(name));
  if (platform::Sealer::version_of(data) == platform::kEarlierSealVersion)
    return sealer.unseal(data, earlier_binding(root, name));
  return sealer.unseal(data, sealed_file_binding(name));
}

}  // namespace beta
