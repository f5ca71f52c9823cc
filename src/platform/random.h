#pragma once

#include <cstddef>
#include <string>

namespace beta::platform {

// Returns `bytes` bytes from the system's cryptographic random source as
// lower-case hex (2 * bytes digits). Throws when the source fails.
std::string random_hex(std::size_t bytes);

}  // namespace beta::platform
