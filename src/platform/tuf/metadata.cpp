/*
 * Turns the bytes of a TUF role file into a Metadata object and decides whether the keys of a
 * delegating role signed it. Metadata::parse pulls the required members through small typed
 * accessors that throw MalformedInput, fills the root-only fields when the type is root, and last
 * renders the canonical text and takes over the `signed` object. Parsing verifies no signature:
 * the result is untrusted until verify_delegate has counted its signatures against the delegator's
 * keys and threshold. That count reads the canonical text, so it has to run before
 * forget_canonical_signed().
 */
#include "platform/tuf/metadata.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>

#include "platform/errors.h"

namespace beta::tuf {
namespace {

// The members shared by the four role types; unrecognized() treats them as defined whatever the
// type is.
constexpr std::array<std::string_view, 4> kCommonMembers = {"_type", "spec_version", "version", "expires"};

// Never returning lets the accessors below use a pointer or optional straight after the check that
// guards it.
[[noreturn]] void malformed(const std::string& what) { throw MalformedInput("TUF metadata: " + what); }

// The reference points into `object` and lives no longer than it does. `where` serves the error
// text alone: a role without a threshold reads: role root lacks "threshold".
const json::Value& member(const json::Value& object, std::string_view name, std::string_view where) {
  const json::Value* value = object.find(name);
  if (value == nullptr) malformed(std::string(where) + " lacks \"" + std::string(name) + "\"");
  return *value;
}

const std::string& string_member(const json::Value& object, std::string_view name, std::string_view where) {
  const json::Value& value = member(object, name, where);
  if (!value.is_string()) malformed(std::string(where) + ": \"" + std::string(name) + "\" is not a string");
  return value.as_string();
}

// Booleans and doubles such as 1.0 are refused: Python's json reads them as
// bool and float, which python-tuf refuses where it wants an int.
std::int64_t integer_member(const json::Value& object, std::string_view name, std::string_view where) {
  const json::Value& value = member(object, name, where);
  // An integer can still come back empty from as_int64(), so the one test below covers both a
  // wrong type and a number outside the 64-bit range.
  const auto number = value.is_integer() ? value.as_int64() : std::nullopt;
  if (!number) malformed(std::string(where) + ": \"" + std::string(name) + "\" is not a 64-bit integer");
  return *number;
}

const json::Object& object_member(const json::Value& object, std::string_view name, std::string_view where) {
  const json::Value& value = member(object, name, where);
  if (!value.is_object()) malformed(std::string(where) + ": \"" + std::string(name) + "\" is not an object");
  return value.as_object();
}

// Refuses empty text as well as signs and spaces, which is what rejects the empty last part of a
// version such as "1.".
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Like python-tuf: "major.minor" or "major.minor.patch", numeric, and the
// major version this client implements, because a new major version may
// change what the signatures mean.
void check_spec_version(const std::string& text) {
  // Splits at each dot and keeps empty parts: "1.0.31" gives three parts, while "1..0" gives "1",
  // "" and "0" and then fails the digit test.
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
    parts.push_back(rest.substr(0, dot));
  parts.push_back(rest);
  if (parts.size() < 2 || parts.size() > 3 || !std::all_of(parts.begin(), parts.end(), all_digits))
    malformed("spec_version \"" + text + "\" is not a version number");
  // Compared as text, so "01.0" is refused just as "2.0" is.
  if (parts[0] != "1") malformed("spec_version \"" + text + "\" is not supported");
}

// `pos` must not lie past the end of `text`, or substr throws; parse_expires() has checked the
// length before it calls. The size test catches a part cut short by the end of the text, and the
// two or four digits asked for here cannot overflow an unsigned.
std::optional<unsigned> digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  const std::string_view part = text.substr(pos, count);
  if (part.size() != count || !all_digits(part)) return std::nullopt;
  unsigned value = 0;
  std::from_chars(part.data(), part.data() + part.size(), value);
  return value;
}

// Accepts only the one form TUF writes, so that two readers can never
// disagree about the instant (no offsets, fractions or one-digit fields).
std::optional<std::chrono::sys_seconds> parse_expires(std::string_view text) {
  // The length is tested first because the indexing after it reaches position 19.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  const auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  const auto hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*year)}, std::chrono::month{*month},
                                         std::chrono::day{*day}};
  // date.ok() refuses days the calendar lacks: 2023-02-29 fails, 2024-02-29 passes. Year 0 is
  // valid to chrono and needs its own test. Second 60 is refused, so a leap second cannot be
  // written.
  if (*year == 0 || !date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // Counts seconds since 1970-01-01 UTC: 1970-01-02T01:00:05Z gives 86400 + 3600 + 5 = 90005.
  return std::chrono::sys_days{date} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
         std::chrono::seconds{*second};
}

// Type and scheme are kept as text and not matched against the supported ones. A root listing a
// key of an unknown scheme still parses; that key just never yields a valid signature.
Key parse_key(const json::Value& value, const std::string& keyid) {
  const std::string where = "key " + keyid;
  if (!value.is_object()) malformed(where + " is not an object");
  Key key;
  key.keytype = string_member(value, "keytype", where);
  key.scheme = string_member(value, "scheme", where);
  // Called for its type check alone. What the object holds is not looked at until the key is read
  // for a signature check.
  object_member(value, "keyval", where);
  key.keyval = value.at("keyval");
  return key;
}

// Checks types only. Whether the threshold is positive and the key ids exist is decided in
// verify_delegate(), so a root with an unusable role parses and fails once that role is verified
// against.
Role parse_role(const json::Value& value, const std::string& name) {
  const std::string where = "role " + name;
  if (!value.is_object()) malformed(where + " is not an object");
  Role role;
  const json::Value& keyids = member(value, "keyids", where);
  if (!keyids.is_array()) malformed(where + ": \"keyids\" is not an array");
  for (const json::Value& keyid : keyids.as_array()) {
    if (!keyid.is_string()) malformed(where + ": a key id is not a string");
    role.keyids.push_back(keyid.as_string());
  }
  role.threshold = integer_member(value, "threshold", where);
  return role;
}

}  // namespace

Metadata Metadata::parse(std::string_view bytes) {
  // Not const because `signed` is moved out of it at the end; modifying a const object through a
  // cast would be undefined behaviour.
  json::Value document = json::parse(bytes);
  if (!document.is_object()) malformed("the document is not an object");
  Metadata m;

  const json::Value& signatures = member(document, "signatures", "the document");
  if (!signatures.is_array()) malformed("\"signatures\" is not an array");
  // Ids are compared as text. Two different ids for the same key pass here and are merged later,
  // in verify_delegate().
  std::set<std::string, std::less<>> seen;
  for (const json::Value& entry : signatures.as_array()) {
    if (!entry.is_object()) malformed("a signature is not an object");
    Signature signature{string_member(entry, "keyid", "a signature"), string_member(entry, "sig", "a signature")};
    // Two signatures under one key id could otherwise be counted twice
    // towards a threshold by a careless reader; TUF refuses the document.
    if (!seen.insert(signature.keyid).second)
      throw RepositoryError("TUF metadata: more than one signature by key " + signature.keyid);
    // insert() kept its own copy of the key id, so the signature can be moved from now.
    m.signatures_.push_back(std::move(signature));
  }

  const json::Value& signed_value = member(document, "signed", "the document");
  if (!signed_value.is_object()) malformed("\"signed\" is not an object");
  m.type_ = string_member(signed_value, "_type", "signed");
  if (m.type_ != "root" && m.type_ != "timestamp" && m.type_ != "snapshot" && m.type_ != "targets")
    malformed("unknown _type \"" + m.type_ + "\"");
  check_spec_version(string_member(signed_value, "spec_version", "signed"));
  m.version_ = integer_member(signed_value, "version", "signed");
  if (m.version_ < 1) malformed("version " + std::to_string(m.version_) + " is not positive");
  // Both forms are kept: the text for expires(), the parsed instant for is_expired().
  m.expires_ = string_member(signed_value, "expires", "signed");
  const auto expires_at = parse_expires(m.expires_);
  if (!expires_at) malformed("expires \"" + m.expires_ + "\" is not YYYY-MM-DDTHH:MM:SSZ");
  m.expires_at_ = *expires_at;

  // For other types these fields keep their defaults, so find_role() finds nothing and
  // verify_delegate() refuses such a document as delegator.
  if (m.type_ == "root") {
    const json::Value& consistent = member(signed_value, "consistent_snapshot", "root");
    if (!consistent.is_bool()) malformed("root: \"consistent_snapshot\" is not a boolean");
    m.consistent_snapshot_ = consistent.as_bool();
    for (const json::Member& key : object_member(signed_value, "keys", "root"))
      m.keys_.emplace_back(key.key, parse_key(key.value, key.key));
    for (const json::Member& role : object_member(signed_value, "roles", "root"))
      m.roles_.emplace_back(role.key, parse_role(role.value, role.key));
  }

  // Has to come before the move below, which may leave `signed_value` emptied. Signatures are
  // checked against this rendering and not the received bytes, so whitespace in the file does not
  // affect them.
  m.canonical_ = json::dump_canonical(signed_value);
  // The document is this function's own: `signed` moves out of it instead of
  // being copied, which for a targets role listing every client file would
  // hold the whole list twice.
  m.signed_ = std::move(const_cast<json::Value&>(signed_value));
  return m;
}

bool Metadata::is_expired(std::chrono::system_clock::time_point now) const {
  // Whole seconds on both sides: expiry dates reach year 9999, beyond what the
  // clock's nanosecond count can hold.
  return std::chrono::floor<std::chrono::seconds>(now) >= expires_at_;
}

// The pointer leads into this object's own list, as does that of find_key(), so it must not be
// used after the object is destroyed or assigned to.
const Role* Metadata::find_role(std::string_view name) const {
  for (const auto& [role_name, role] : roles_)
    if (role_name == name) return &role;
  return nullptr;
}

const Key* Metadata::find_key(std::string_view keyid) const {
  for (const auto& [id, key] : keys_)
    if (id == keyid) return &key;
  return nullptr;
}

// The answer depends on the type: "keys" gives nullptr in a root, but is returned when a snapshot
// carries it.
const json::Value* Metadata::unrecognized(std::string_view name) const {
  if (std::find(kCommonMembers.begin(), kCommonMembers.end(), name) != kCommonMembers.end()) return nullptr;
  if (type_ == "root" && (name == "consistent_snapshot" || name == "keys" || name == "roles")) return nullptr;
  if ((type_ == "timestamp" || type_ == "snapshot") && name == "meta") return nullptr;
  if (type_ == "targets" && (name == "targets" || name == "delegations")) return nullptr;
  return signed_.find(name);
}

// Both arguments may be the same object, which is how a new root is checked against its own keys.
void verify_delegate(const Metadata& delegator, std::string_view role_name, const Metadata& delegate) {
  const std::string role_text(role_name);
  const Role* role = delegator.find_role(role_name);
  if (role == nullptr) throw RepositoryError("TUF: no role \"" + role_text + "\" to verify against");
  // A threshold of zero or less would be met by no signatures at all.
  if (role->threshold < 1)
    throw RepositoryError("TUF: role \"" + role_text + "\" has threshold " + std::to_string(role->threshold));

  // Every listed key must exist before any counting, so that the answer does
  // not depend on which signatures happen to be present. Each key counts once,
  // even when the role lists it under several ids.
  std::map<std::string, std::vector<std::pair<const std::string*, const Key*>>> by_key;
  // Ids already grouped, so that an id the role repeats is added once. The views point into
  // role->keyids, which outlives this set.
  std::set<std::string_view> distinct;
  for (const std::string& keyid : role->keyids) {
    const Key* key = delegator.find_key(keyid);
    if (key == nullptr) malformed("role \"" + role_text + "\" names key " + keyid + ", which is not listed");
    // If ids A and B hold one key and C another, the map ends up with two entries, {A, B} and {C},
    // and signatures under both A and B add one to the count.
    if (distinct.insert(keyid).second) by_key[key_identity(*key)].emplace_back(&keyid, key);
  }

  std::int64_t valid = 0;
  const auto& signatures = delegate.signatures();
  for (const auto& [material, ids] : by_key) {
    // One good signature under any of the key's ids is enough, so a bad one under A does not hide
    // a good one under B.
    const bool signed_by_key = std::any_of(ids.begin(), ids.end(), [&](const auto& id) {
      // parse() refuses repeated key ids, so the first match is the only one.
      const auto found = std::find_if(signatures.begin(), signatures.end(),
                                      [&](const Signature& s) { return s.keyid == *id.first; });
      return found != signatures.end() && verify_signature(*id.second, found->sig, delegate.canonical_signed());
    });
    if (signed_by_key) ++valid;
  }
  // A threshold above the number of distinct keys cannot be met: two ids of one key against a
  // threshold of 2 give at most 1.
  if (valid < role->threshold)
    throw RepositoryError("TUF: role \"" + role_text + "\" has " + std::to_string(valid) +
                          " valid signatures of the " + std::to_string(role->threshold) + " required");
}

}  // namespace beta::tuf
