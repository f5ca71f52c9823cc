#pragma once

#include <string>

#include "beta_guard/manifest.h"

namespace beta {

// Returns the manifest id: the lower-case hex SHA-256 of the document written
// with sorted keys at every depth, ", " and ": " separators, ASCII-only, doubles
// in their shortest round-trip form, exactly as Python's
// json.dumps(doc, sort_keys=True) writes it. Member order, white space and
// number spelling ("1.50" against "1.5") do not change it.
std::string manifest_id(const ReleaseManifest& manifest);

}  // namespace beta
