#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace beta::platform {

// An incremental digest chosen by the name TUF metadata gives its algorithm.
class Digest {
 public:
  // Returns a digest for "sha224", "sha256", "sha384", "sha512",
  // "sha3-224", "sha3-256", "sha3-384" or "sha3-512", or null for any other
  // name: a caller must never treat an unknown algorithm as
  // checked.
  static std::unique_ptr<Digest> named(std::string_view algorithm);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(std::string_view data);
  // Returns the digest as lower-case hex; the object must not be used
  // afterwards.
  std::string finish_hex();

 private:
  Digest();
  std::unique_ptr<struct DigestContext> context_;
};

}  // namespace beta::platform
