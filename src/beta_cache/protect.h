#pragma once

#include <string>
#include <string_view>

#include "platform/sealing.h"

namespace beta {

// Returns `data` sealed for the current user account when `unprotect` is false,
// or the bytes sealed in `data` when it is true; the two are exact inverses.
// Only the same account can unseal, and altered bytes never unseal. Throws an
// operating-system error whose text is "Cannot protect integrity cache" on
// every failure, in both directions.
std::string protect(std::string_view data, bool unprotect = false);

// Same with the key that `sealer` keeps, so that tests can give each case a
// key of its own.
std::string protect(std::string_view data, bool unprotect, const platform::Sealer& sealer);

}  // namespace beta
