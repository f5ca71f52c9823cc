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

// Returns the binding of the sealed file `name` (`installed.dat`,
// `activation.dat`, `integrity.dat`): the name's length (8 bytes big-endian),
// then the name. A sealed file copied under another name no longer unseals;
// one copied, moved or restored with its whole client keeps unsealing, since
// nothing of where the client stands is bound.
std::string sealed_file_binding(std::string_view name);

// protect for the sealed file `name` of the client root `root`, with the key
// that `sealer` keeps (tests give each case a key of its own). Sealing binds
// the envelope to sealed_file_binding(name) and does not look at `root`.
// Unsealing opens an envelope of the current version under that binding, and
// one of the earlier version, written before a file was bound to its name
// alone, under that binding followed by the identity of `root` (its volume and
// its file index, 8 bytes big-endian each), which such an envelope was bound to
// and which is read only for it. Throws "Cannot protect integrity cache" as
// protect does, and an operating-system error when `root` cannot be opened for
// an envelope of the earlier version.
std::string protect_file(std::string_view data, bool unprotect, const platform::Sealer& sealer,
                         const std::filesystem::path& root, std::string_view name);

}  // namespace beta
