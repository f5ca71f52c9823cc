#pragma once

#include <chrono>
#include <string_view>

#include "platform/tuf/metadata.h"

// The owners' signing policy, imposed on every root version on top of the TUF
// rules: how many owners sign, how many keys each role has, which roles may
// share keys, and that a newer root never weakens it.
namespace beta {

// The member of a root's `signed` object that names the policy; TUF does not
// define it, so it is kept among the unrecognised members and covered by the
// root's signatures.
inline constexpr std::string_view OWNER_POLICY_FIELD = "x-silvertangent-owner-policy";

// Returns the owner count the root's policy field names: 2 when the field is
// absent, null or "two-owner-v1", 1 for "single-owner-v1". Throws SecurityError
// "Unknown owner signing policy" for any other value.
int signing_owner_count(const tuf::Metadata& root);

// Checks the role set and the owner-count rules and returns the owner count.
// Throws SecurityError ("Invalid trust root roles", "Beta requires ...", "Two
// key IDs refer to the same public key", "Single owner requires separate
// recovery and consistent snapshots", "Single owner operational keys must
// match") and MalformedInput for a role naming a key id missing from `keys`.
int validate_authority_policy(const tuf::Metadata& root);

// Throws SecurityError "Owner policy downgrade is forbidden" when `current`
// has fewer owners than `previous`.
void validate_policy_transition(const tuf::Metadata& previous, const tuf::Metadata& current);

// Returns the root parsed from `raw` after the policy and its own root role's
// signature threshold were checked, the policy first. Does not look at expiry.
// An empty `raw` is an unprovisioned build and is refused with its own text.
tuf::Metadata _validate_root_authorities(std::string_view raw);

// Returns _validate_root_authorities(raw) when the root has not expired at
// `now`; throws SecurityError "Expired trust root" otherwise.
tuf::Metadata validate_root(std::string_view raw,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace beta
