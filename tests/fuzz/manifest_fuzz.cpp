// Validates arbitrary bytes as a release document: only the three failure
// kinds may escape, a document that passes must hand out the key of every
// row, and keep its id through a round trip of its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "beta_guard/manifest.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_install/manifest_id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const beta::json::Value doc = beta::json::parse(text);
    beta::ReleaseKeys keys;
    const beta::json::Array& rows = beta::validate_manifest(doc, keys);
    if (keys.size() != rows.size()) std::abort();
    for (const beta::json::Value& row : rows)
      if (!keys.contains(beta::path_key(row.at("Path").as_string()))) std::abort();
    const std::string id = beta::manifest_id(doc);
    if (beta::manifest_id(beta::json::parse(beta::json::dump(doc, beta::json::Separators::compact))) != id)
      std::abort();
  } catch (const beta::SecurityError&) {
  } catch (const beta::MalformedInput&) {
  }
  return 0;
}
