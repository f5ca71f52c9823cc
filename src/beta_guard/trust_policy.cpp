/*
 * Imposes the owner-count rules on a TUF root that arrives as raw bytes. validate_root goes
 * through _validate_root_authorities, which parses the bytes, applies validate_authority_policy
 * and then verifies the signatures; expiry is looked at last. The count from signing_owner_count
 * sets both the threshold and the number of keys each role must have. validate_policy_transition
 * compares nothing but the two counts, so it does not stand in for validating either root.
 */
#include "beta_guard/trust_policy.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "beta_guard/security_error.h"

namespace beta {
namespace {

constexpr std::array<std::string_view, 4> kRoles = {"root", "targets", "snapshot", "timestamp"};

std::set<std::string> keyid_set(const tuf::Metadata& root, std::string_view role) {
  const tuf::Role* r = root.find_role(role);
  return {r->keyids.begin(), r->keyids.end()};
}

// Returns the identities of the keys a role lists; every key id was checked
// to name a listed key by then.
std::set<std::string> key_identities(const tuf::Metadata& root, std::string_view role) {
  std::set<std::string> identities;
  for (const auto& keyid : root.find_role(role)->keyids) identities.insert(tuf::key_identity(*root.find_key(keyid)));
  return identities;
}

}  // namespace

int signing_owner_count(const tuf::Metadata& root) {
  const json::Value* policy = root.unrecognized(OWNER_POLICY_FIELD);
  // A root without the field falls under the stricter rule, so one owner must be named explicitly.
  if (policy == nullptr || policy->is_null()) return 2;
  if (policy->is_string()) {
    if (policy->as_string() == "two-owner-v1") return 2;
    if (policy->as_string() == "single-owner-v1") return 1;
  }
  throw SecurityError("Unknown owner signing policy");
}

int validate_authority_policy(const tuf::Metadata& root) {
  // Four roles in total, with each of the four names found, leaves no room for an extra role. The
  // lookups further down dereference find_role's result and rely on this.
  bool roles_ok = root.type() == "root" && root.roles().size() == kRoles.size();
  for (const auto name : kRoles) roles_ok = roles_ok && root.find_role(name) != nullptr;
  if (!roles_ok) throw SecurityError("Invalid trust root roles");

  const int count = signing_owner_count(root);
  const auto n = static_cast<std::size_t>(count);
  for (const auto name : kRoles) {
    const tuf::Role& role = *root.find_role(name);
    const std::set<std::string> distinct(role.keyids.begin(), role.keyids.end());
    // Threshold and key count are equal, so every listed key has to sign. With a count of 2, key
    // ids {a, a} pass the size test but leave one distinct id and are refused.
    if (role.threshold != count || role.keyids.size() != n || distinct.size() != n)
      throw SecurityError(std::string("Beta requires ") +
                          (count == 2 ? "two distinct signing keys" : "one signing key per role") + " for " +
                          std::string(name));
    // Keys compare as public keys, not as text: two spellings of one key
    // must not pass as two owners' keys.
    std::set<std::string> keys;
    for (const auto& keyid : role.keyids) {
      const tuf::Key* key = root.find_key(keyid);
      if (key == nullptr) throw MalformedInput("Role " + std::string(name) + " names an unknown key id " + keyid);
      keys.insert(tuf::key_identity(*key));
    }
    if (keys.size() != n) throw SecurityError("Two key IDs refer to the same public key");
  }

  if (count == 1) {
    const auto targets_keys = keyid_set(root, "targets");
    const auto root_identities = key_identities(root, "root");
    const auto targets_identities = key_identities(root, "targets");
    const bool overlap = std::any_of(root_identities.begin(), root_identities.end(),
                                     [&](const std::string& k) { return targets_identities.contains(k); });
    // Each role has one key here, so two keys in all means one for root and one for the other
    // roles. Overlap compares identities because two key ids could still name one public key.
    if (!root.consistent_snapshot() || root.keys().size() != 2 || overlap)
      throw SecurityError("Single owner requires separate recovery and consistent snapshots");
    if (keyid_set(root, "snapshot") != targets_keys || keyid_set(root, "timestamp") != targets_keys)
      throw SecurityError("Single owner operational keys must match");
  }
  return count;
}

void validate_policy_transition(const tuf::Metadata& previous, const tuf::Metadata& current) {
  const int current_count = signing_owner_count(current);
  // Going from 2 owners to 1 is refused; 1 to 2, or an unchanged count, passes.
  if (current_count < signing_owner_count(previous)) throw SecurityError("Owner policy downgrade is forbidden");
}

tuf::Metadata _validate_root_authorities(std::string_view raw) {
  if (raw.empty())
    throw SecurityError(
        "Beta ainda nao provisionado: falta a raiz publica assinada do proprietario ou proprietarios.");
  tuf::Metadata root = tuf::Metadata::parse(raw);
  if (root.type() != "root") throw SecurityError("Invalid trust root");
  validate_authority_policy(root);
  // The root serves as its own delegator here, so its own root role supplies the keys and
  // threshold.
  tuf::verify_delegate(root, "root", root);
  return root;
}

tuf::Metadata validate_root(std::string_view raw, std::chrono::system_clock::time_point now) {
  tuf::Metadata root = _validate_root_authorities(raw);
  if (root.is_expired(now)) throw SecurityError("Expired trust root");
  return root;
}

}  // namespace beta
