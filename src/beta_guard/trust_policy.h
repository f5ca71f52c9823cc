#pragma once

#include <string_view>

namespace beta {

// Checks the raw bytes of a signed root before anything trusts it. Throws
// SecurityError; an empty root is the state of an unprovisioned build.
void _validate_root_authorities(std::string_view raw);

}  // namespace beta
