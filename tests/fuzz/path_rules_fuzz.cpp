// Checks arbitrary text with the release-path rules: only SecurityError may
// escape, and an accepted path must have the properties the rules promise.
// The shortcuts a tree walk takes must answer exactly as the full forms:
// safe_relative_below after any folder prefix that passed, and
// append_path_key for the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "platform/unicode.h"

namespace {

// The refusal's message, or absent when `check` accepts.
template <typename Check>
std::optional<std::string> refusal(Check check) {
  try {
    check();
  } catch (const beta::SecurityError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> full = refusal([&] { beta::safe_relative(name); });

  // Every '/' splits the text into a folder and what follows it; where the
  // folder passes on its own, the shortcut must agree with the full check.
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    const std::string folder = name.substr(0, slash);
    if (refusal([&] { beta::safe_relative(folder); })) continue;
    if (refusal([&] { beta::safe_relative_below(name, slash + 1); }) != full) std::abort();
  }
  if (full) return 0;

  const bool sound = !name.empty() && beta::unicode::is_valid(name) &&
                     beta::unicode::length(name) <= beta::kMaxReleasePath && name.front() != '/' &&
                     name.find("//") == std::string::npos && name.find("/../") == std::string::npos &&
                     name.find('\\') == std::string::npos && name != ".." && !name.starts_with("../") &&
                     !name.ends_with("/..") && name.back() != '/';
  if (!sound) std::abort();
  const std::string key = beta::path_key(name);
  std::string appended = "prefix/";
  beta::append_path_key(appended, name);
  if (appended != "prefix/" + key) std::abort();
  return 0;
}
