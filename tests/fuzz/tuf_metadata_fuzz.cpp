// Reads arbitrary bytes as what a TUF repository serves first: a signed
// document is parsed, its canonical form must be stable, and its signatures
// are checked, a root's against itself and with the owners' policy, any
// other role's against the seed root. Only the client's own failure kinds
// may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "beta_guard/security_error.h"
#include "beta_guard/trust_policy.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "platform/tuf/metadata.h"

namespace {

// The root of the seed repository: the delegator of the seed timestamp,
// snapshot and targets documents.
const std::optional<beta::tuf::Metadata>& seed_root() {
  static const std::optional<beta::tuf::Metadata> root = []() -> std::optional<beta::tuf::Metadata> {
    std::ifstream in(BETA_FUZZ_SEED_ROOT, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
      return beta::tuf::Metadata::parse(bytes);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }();
  return root;
}

void check(std::string_view bytes) {
  const beta::tuf::Metadata md = beta::tuf::Metadata::parse(bytes);
  // The canonical form is a fixed point: reading it back gives it again.
  if (beta::json::dump_canonical(beta::json::parse(md.canonical_signed())) != md.canonical_signed()) std::abort();
  for (const auto& [keyid, key] : md.keys()) beta::tuf::key_identity(key);
  if (md.type() == "root") {
    for (const auto& [name, role] : md.roles()) {
      try {
        beta::tuf::verify_delegate(md, name, md);
      } catch (const beta::tuf::RepositoryError&) {
      }
    }
    beta::_validate_root_authorities(bytes);
  } else if (seed_root()) {
    beta::tuf::verify_delegate(*seed_root(), md.type(), md);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    check(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const beta::SecurityError&) {
  } catch (const beta::MalformedInput&) {
  } catch (const beta::tuf::RepositoryError&) {
  }
  return 0;
}
