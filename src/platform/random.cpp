/*
 * Draws random bytes from OpenSSL into a buffer and returns them as hex, or throws when the draw
 * fails.
 */
#include "platform/random.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "platform/sha256.h"

namespace beta::platform {

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1)
    throw std::runtime_error("The system's random source failed");
  return to_hex(buffer);
}

}  // namespace beta::platform
