// Validates arbitrary bytes as a release document: only the three failure
// kinds may escape, the form that hands its keys to the caller must give the
// same answer as the one that keeps them, and a document that passes must
// keep its id through a round trip of its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "beta_guard/manifest.h"
#include "beta_guard/security_error.h"
#include "beta_install/manifest_id.h"

namespace {

// The refusal's message, "" when the document passes.
template <typename Validate>
std::string outcome(Validate validate) {
  try {
    validate();
    return "";
  } catch (const beta::SecurityError& e) {
    return std::string("security: ") + e.what();
  } catch (const beta::MalformedInput& e) {
    return std::string("malformed: ") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const beta::json::Value doc = beta::json::parse(text);
    std::unordered_set<std::string> keys;
    const std::string own = outcome([&] { beta::validate_manifest(doc); });
    if (outcome([&] { beta::validate_manifest(doc, keys); }) != own) std::abort();
    if (!own.empty()) return 0;
    const std::string id = beta::manifest_id(doc);
    if (beta::manifest_id(beta::json::parse(beta::json::dump(doc, beta::json::Separators::compact))) != id)
      std::abort();
  } catch (const beta::SecurityError&) {
  } catch (const beta::MalformedInput&) {
  }
  return 0;
}
