#pragma once

#include <filesystem>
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
// key of its own, and bound to `binding` (see sealed_file_binding): bytes
// sealed under one binding unseal under that binding only.
std::string protect(std::string_view data, bool unprotect, const platform::Sealer& sealer,
                    std::string_view binding = {});

// Returns the binding of the sealed file `name` in the workspace of `root`:
// the name's length (8 bytes big-endian), the name, and the identity of the
// directory `root` (its volume and its file index, 8 bytes big-endian each).
// A sealed file copied under another name, or into another client root, then
// no longer unseals; a client root renamed or moved within its volume keeps
// its identity and its records. Throws an operating-system error when `root`
// cannot be opened (a link at any component included).
std::string sealed_file_binding(const std::filesystem::path& root, std::string_view name);

}  // namespace beta
