#include "beta_cache/protect.h"

namespace beta {

std::string protect(std::string_view data, bool unprotect) { return protect(data, unprotect, platform::Sealer()); }

std::string protect(std::string_view data, bool unprotect, const platform::Sealer& sealer) {
  return unprotect ? sealer.unseal(data) : sealer.seal(data);
}

}  // namespace beta
