#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace beta::platform {

// Incremental SHA-256 (OpenSSL, using the CPU's SHA instructions where present).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> data);
  void update(std::string_view data);
  // Returns the digest; the object must not be used afterwards, unless reset.
  std::array<std::uint8_t, 32> finish();
  // Starts a new digest in the same context, so that one object can hash many
  // inputs without allocating again.
  void reset();
  // Returns the digest as 64 lower-case hex digits.
  std::string finish_hex();

 private:
  std::unique_ptr<struct DigestState> state_;
};

// Returns the lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Returns the lower-case hex SHA-256 of the whole file at `path`, read in large
// pieces. Throws an operating-system error when it cannot be opened or read.
std::string sha256_file_hex(const std::filesystem::path& path);

// Returns `bytes` as lower-case hex.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace beta::platform
