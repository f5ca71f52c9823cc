#include "beta_guard/trust_policy.h"

#include "beta_guard/security_error.h"

namespace beta {

void _validate_root_authorities(std::string_view raw) {
  if (raw.empty())
    throw SecurityError(
        "Beta ainda nao provisionado: falta a raiz publica assinada do proprietario ou proprietarios.");
}

}  // namespace beta
