// Checks arbitrary text with the release-path rules: only SecurityError may
// escape, and an accepted path must have the properties the rules promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "platform/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  try {
    beta::safe_relative(name);
  } catch (const beta::SecurityError&) {
    return 0;
  }
  const bool sound = !name.empty() && beta::unicode::is_valid(name) &&
                     beta::unicode::length(name) <= beta::kMaxReleasePath && name.front() != '/' &&
                     name.find("//") == std::string::npos && name.find("/../") == std::string::npos &&
                     name.find('\\') == std::string::npos && name != ".." && !name.starts_with("../") &&
                     !name.ends_with("/..") && name.back() != '/';
  if (!sound) std::abort();
  beta::path_key(name);
  return 0;
}
