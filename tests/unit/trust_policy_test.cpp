/*
 * Checks which signed roots the owner policy accepts and the exact message given for those it
 * refuses. Most tests take the content from single_owner or two_owner, edit it in memory, sign it
 * with keys from one shared set and hand the text to _validate_root_authorities or validate_root.
 * The helper refusal turns the result into a string, with an empty string for acceptance, so one
 * comparison covers both verdicts. Since whole messages are compared, rows with more than one
 * fault also fix the order of the checks.
 */
#include "beta_guard/trust_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "beta_guard/security_error.h"
#include "support/tuf_signing.h"

namespace beta {
namespace {

using test::KeyKind;
using test::RootContent;
using test::SigningKey;

// Keys are slow to make, so one set serves every test.
struct Keys {
  SigningKey recovery{KeyKind::ecdsa_p256};
  SigningKey operational{KeyKind::ecdsa_p256};
  // a1 and a2 hold the root role in two_owner, b1 and b2 its other three roles.
  SigningKey a1{KeyKind::ecdsa_p256}, a2{KeyKind::ecdsa_p256};
  SigningKey b1{KeyKind::ecdsa_p256}, b2{KeyKind::ecdsa_p256};
  // Has no role in either form; the "third key" row adds it to the key list alone.
  SigningKey other{KeyKind::ecdsa_p256};
};
// Built at the first call and kept until the program ends. The reference is const because every
// test shares the same keys.
const Keys& keys() {
  static const Keys k;
  return k;
}

// The provisioned form: the recovery key signs the root, one operational key
// serves the other three roles.
RootContent single_owner() {
  RootContent c;
  c.add_role("root", {keys().recovery});
  for (const char* role : {"targets", "snapshot", "timestamp"}) c.add_role(role, {keys().operational});
  // Without this member the same roles are judged by the two-owner rule, as the row "no policy
  // means two owners" shows.
  c.extra.push_back({std::string(OWNER_POLICY_FIELD), "single-owner-v1"});
  return c;
}

// Two distinct keys and threshold 2 in each role. No policy member is set, since its absence
// already selects the two-owner rule.
RootContent two_owner() {
  RootContent c;
  c.add_role("root", {keys().a1, keys().a2}, 2);
  for (const char* role : {"targets", "snapshot", "timestamp"}) c.add_role(role, {keys().b1, keys().b2}, 2);
  return c;
}


// An empty signer list gives a complete root with no signatures, which lets a test see what is
// refused before signatures matter.
std::string signed_by(const RootContent& c, const std::vector<SigningKey>& signers) {
  return test::sign_metadata(test::root_signed(c), signers);
}

// Returns an empty string if fn ends normally, the message of a SecurityError, or the fixed word
// "malformed" for MalformedInput, whose own text is not compared. An exception of an unrelated
// type passes through and fails the test.
std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
    return "";
  } catch (const SecurityError& e) {
    return e.what();
  } catch (const MalformedInput&) {
    return "malformed";
  }
}

// Replaces ids and threshold but leaves the key list alone, so a row can name an id the root does
// not hold. An unknown role name changes nothing. Role names must be unique, as keyids is moved
// into the first match.
void set_role(RootContent& c, const std::string& name, std::vector<std::string> keyids, std::int64_t threshold) {
  for (auto& [n, r] : c.roles)
    if (n == name) r = {std::move(keyids), threshold};
}

// Clears first because single_owner has already added the field, and appending would leave it in
// the document twice.
void set_policy(RootContent& c, json::Value v) {
  c.extra.clear();
  c.extra.push_back({std::string(OWNER_POLICY_FIELD), std::move(v)});
}

TEST(TrustPolicy, ChecksThePolicyBeforeTheSignatures) {
  const auto& k = keys();
  using Edit = std::function<void(RootContent&)>;
  // base is a function so that each row edits fresh content; an empty error means the root is
  // accepted.
  const struct {
    const char* label;
    std::function<RootContent()> base;
    Edit edit;
    std::string error;
  } cases[] = {
      {"single owner as provisioned", single_owner, [](RootContent&) {}, ""},
      {"two owners", two_owner, [](RootContent&) {}, ""},
      {"two owners, explicit", two_owner, [](RootContent& c) { set_policy(c, "two-owner-v1"); }, ""},
      {"policy null is two owners", two_owner, [](RootContent& c) { set_policy(c, json::Value()); }, ""},
      {"policy in other case", single_owner, [](RootContent& c) { set_policy(c, "Single-Owner-V1"); },
       "Unknown owner signing policy"},
      {"policy a number", single_owner, [](RootContent& c) { set_policy(c, 1); }, "Unknown owner signing policy"},
      {"fifth role", single_owner, [&](RootContent& c) { c.add_role("mirror", {k.operational}); },
       "Invalid trust root roles"},
      {"roles before policy", single_owner,
       [](RootContent& c) {
         // Two faults at once, an unknown policy and a missing role. The roles message is
         // expected, so the roles are checked first.
         set_policy(c, "bogus");
         std::erase_if(c.roles, [](auto& r) { return r.first == "timestamp"; });
       },
       "Invalid trust root roles"},
      {"no policy means two owners", single_owner, [](RootContent& c) { c.extra.clear(); },
       "Beta requires two distinct signing keys for root"},
      {"two owners, targets with one key", two_owner,
       [&](RootContent& c) { set_role(c, "targets", {k.b1.keyid()}, 2); },
       "Beta requires two distinct signing keys for targets"},
      {"two owners, targets key repeated", two_owner,
       [&](RootContent& c) { set_role(c, "targets", {k.b1.keyid(), k.b1.keyid()}, 2); },
       "Beta requires two distinct signing keys for targets"},
      {"two owners, threshold 1", two_owner,
       [&](RootContent& c) { set_role(c, "snapshot", {k.b1.keyid(), k.b2.keyid()}, 1); },
       "Beta requires two distinct signing keys for snapshot"},
      {"single owner, threshold 2", single_owner,
       [&](RootContent& c) { set_role(c, "timestamp", {k.operational.keyid()}, 2); },
       "Beta requires one signing key per role for timestamp"},
      {"two key ids, one public key", two_owner,
       [&](RootContent& c) {
         // The ids differ as strings, so counting ids would find two signers where a single key
         // could meet threshold 2.
         c.keys.push_back({"dup-id", k.b1.public_key()});
         set_role(c, "targets", {k.b1.keyid(), "dup-id"}, 2);
       },
       "Two key IDs refer to the same public key"},
      {"two key ids, one public key in two PEM spellings", two_owner,
       [&](RootContent& c) {
         // Here the PEM texts differ as well, so the duplicate shows only when the keys themselves
         // are compared.
         c.keys.push_back({"respelled-id", test::respelled_public_key(k.b1)});
         set_role(c, "targets", {k.b1.keyid(), "respelled-id"}, 2);
       },
       "Two key IDs refer to the same public key"},
      {"unknown key id", two_owner, [&](RootContent& c) { set_role(c, "targets", {k.b1.keyid(), "nope"}, 2); },
       "malformed"},
      {"third key", single_owner, [&](RootContent& c) { c.add_key(k.other); },
       "Single owner requires separate recovery and consistent snapshots"},
      {"no consistent snapshots", single_owner, [](RootContent& c) { c.consistent_snapshot = false; },
       "Single owner requires separate recovery and consistent snapshots"},
      {"root key also signs targets", single_owner,
       [&](RootContent& c) { set_role(c, "targets", {k.recovery.keyid()}, 1); },
       "Single owner requires separate recovery and consistent snapshots"},
      {"root key respelled as the operational key", single_owner,
       [&](RootContent& c) {
         // Dropping the operational entry keeps the key list at two, so an extra key cannot be the
         // cause of the refusal.
         std::erase_if(c.keys, [&](auto& key) { return key.first == k.operational.keyid(); });
         c.keys.push_back({"respelled-id", test::respelled_public_key(k.recovery)});
         for (const char* role : {"targets", "snapshot", "timestamp"}) set_role(c, role, {"respelled-id"}, 1);
       },
       "Single owner requires separate recovery and consistent snapshots"},
      {"timestamp key differs", single_owner,
       [&](RootContent& c) {
         // This reuses the root key too, yet the mismatch among the operational roles is reported;
         // the separation message is expected when targets holds the root key.
         set_role(c, "timestamp", {k.recovery.keyid()}, 1);
       },
       "Single owner operational keys must match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RootContent content = c.base();
    c.edit(content);
    // Unsigned: a policy refusal must come before any signature check.
    if (!c.error.empty()) {
      EXPECT_EQ(refusal([&] { _validate_root_authorities(signed_by(content, {})); }), c.error);
    }
    // Signed by every key that could matter, the verdict is the same.
    const std::string raw = signed_by(content, {k.recovery, k.a1, k.a2});
    // The three signers cover both forms: recovery meets the single-owner root, a1 and a2 the
    // two-owner root. Signatures by keys the root does not list must do no harm.
    EXPECT_EQ(refusal([&] { _validate_root_authorities(raw); }), c.error);
  }
}

TEST(TrustPolicy, RequiresTheRootsOwnSignatures) {
  const auto& k = keys();
  EXPECT_EQ(refusal([&] { _validate_root_authorities(signed_by(single_owner(), {k.recovery})); }), "");
  // Signed only by the operational key, which the root role does not list.
  EXPECT_THROW(_validate_root_authorities(signed_by(single_owner(), {k.operational})), tuf::RepositoryError);
  // A valid signature, but one of the two that the root role's threshold demands.
  EXPECT_THROW(_validate_root_authorities(signed_by(two_owner(), {k.a1})), tuf::RepositoryError);
  EXPECT_EQ(refusal([&] { _validate_root_authorities(signed_by(two_owner(), {k.a1, k.a2})); }), "");
}

TEST(TrustPolicy, RefusesWhatIsNotASignedRoot) {
  EXPECT_EQ(refusal([] { _validate_root_authorities(""); }),
            "Beta ainda nao provisionado: falta a raiz publica assinada do proprietario ou proprietarios.");
  EXPECT_EQ(refusal([] { _validate_root_authorities("not json"); }), "malformed");
  // Well-formed metadata of another type, so the refusal comes from the type and not from parsing.
  json::Value timestamp = test::signed_common("timestamp", 1);
  json::Object meta;
  meta.push_back({"snapshot.json", json::Object{{"version", 1}}});
  timestamp.set("meta", meta);
  EXPECT_EQ(refusal([&] { _validate_root_authorities(test::sign_metadata(timestamp, {keys().recovery})); }),
            "Invalid trust root");
}

TEST(TrustPolicy, RefusesAnExpiredRootOnlyInValidateRoot) {
  RootContent c = single_owner();
  c.expires = "2030-01-01T00:00:00Z";
  const std::string raw = signed_by(c, {keys().recovery});
  // Gives midnight on 1 January of the year; adding zero seconds turns the day count into a time
  // in seconds. For 2030 that is exactly c.expires.
  const auto at = [](int year) {
    return std::chrono::sys_days(std::chrono::year(year) / 1 / 1) + std::chrono::seconds(0);
  };
  EXPECT_EQ(refusal([&] { _validate_root_authorities(raw); }), "");
  EXPECT_EQ(refusal([&] { validate_root(raw, at(2029)); }), "");
  EXPECT_EQ(refusal([&] { validate_root(raw, at(2030)); }), "Expired trust root");  // at expires is expired
}

TEST(TrustPolicy, NeverLetsTheOwnerCountFall) {
  const auto& k = keys();
  const tuf::Metadata single = _validate_root_authorities(signed_by(single_owner(), {k.recovery}));
  const tuf::Metadata two = _validate_root_authorities(signed_by(two_owner(), {k.a1, k.a2}));
  EXPECT_EQ(signing_owner_count(single), 1);
  EXPECT_EQ(signing_owner_count(two), 2);
  // The current root comes first, its successor second: going from one owner to two or staying at
  // two passes, going from two to one does not.
  EXPECT_EQ(refusal([&] { validate_policy_transition(single, two); }), "");
  EXPECT_EQ(refusal([&] { validate_policy_transition(two, two); }), "");
  EXPECT_EQ(refusal([&] { validate_policy_transition(two, single); }), "Owner policy downgrade is forbidden");
}

}  // namespace
}  // namespace beta
