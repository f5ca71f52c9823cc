/*
 * Builds the JSON pieces of signed TUF metadata and the text that carries them. A key becomes a
 * key object, and the hash of that object's canonical form is the id used in signatures and in a
 * root's role lists. A caller prepares a signed value, passes it to signature_entry once per key,
 * then hands the same value and the entries to metadata_document. RootContent collects keys and
 * roles until root_signed turns them into such a value.
 */
#include "beta_publish/signing.h"

#include "platform/sha256.h"
#include "platform/utc_time.h"

namespace beta::publish {

std::string format_expires(std::chrono::system_clock::time_point when) {
  return platform::utc_text(when, "%04d-%02u-%02uT%02u:%02u:%02uZ");
}

std::string expires_in(std::chrono::seconds offset) {
  return format_expires(std::chrono::system_clock::now() + offset);
}

json::Value public_key_object(const SigningKey& key) {
  // ECDSA is the fallback for every kind not tested below, so a new KeyKind needs its own branch.
  // These strings are hashed into the key id, so altering one changes the ids of existing keys.
  const char* keytype = "ecdsa";
  const char* scheme = "ecdsa-sha2-nistp256";
  if (key.kind() == KeyKind::ed25519) keytype = scheme = "ed25519";
  if (key.kind() == KeyKind::rsa_pss_sha256) {
    keytype = "rsa";
    scheme = "rsassa-pss-sha256";
  }
  return json::Object{{"keytype", keytype}, {"scheme", scheme}, {"keyval", json::Object{{"public", key.public_text()}}}};
}

std::string key_id_of(const json::Value& key_object) {
  return platform::sha256_hex(json::dump_canonical(key_object));
}

json::Value signature_entry(const SigningKey& key, const json::Value& signed_value) {
  // The signature covers the canonical dump, not the text metadata_document writes, so
  // signed_value must not change between the two calls.
  return json::Object{{"keyid", key_id_of(public_key_object(key))},
                      {"sig", key.sign(json::dump_canonical(signed_value))}};
}

std::string metadata_document(const json::Value& signed_value, json::Array signatures) {
  const json::Value document = json::Object{{"signatures", std::move(signatures)}, {"signed", signed_value}};
  return json::dump(document, json::Separators::compact, /*sort_keys=*/true);
}

json::Value signed_common(std::string_view type, std::int64_t version, std::string_view expires) {
  return json::Object{{"_type", type}, {"spec_version", "1.0.31"}, {"version", version}, {"expires", expires}};
}

RootContent& RootContent::add_key(const std::string& keyid, const json::Value& key_object) {
  // The first object listed under an id stays, which lets several roles share one key.
  for (const auto& listed : keys)
    if (listed.first == keyid) return *this;
  keys.emplace_back(keyid, key_object);
  return *this;
}

RootContent& RootContent::add_role(std::string name, const std::vector<json::Value>& key_objects,
                                   std::int64_t threshold) {
  RootRole role{{}, threshold};
  for (const json::Value& key : key_objects) {
    const std::string keyid = key_id_of(key);
    add_key(keyid, key);
    // Added even when add_key found the id listed: a key passed twice gives one entry in `keys`
    // but two in `keyids`.
    role.keyids.push_back(keyid);
  }
  roles.emplace_back(std::move(name), std::move(role));
  return *this;
}

json::Value root_signed(const RootContent& content) {
  json::Value value = signed_common("root", content.version, content.expires);
  value.set("consistent_snapshot", content.consistent_snapshot);
  json::Object keys;
  for (const auto& [keyid, key] : content.keys) keys.push_back({keyid, key});
  value.set("keys", std::move(keys));
  json::Object roles;
  for (const auto& [name, role] : content.roles) {
    json::Array keyids(role.keyids.begin(), role.keyids.end());
    roles.push_back({name, json::Object{{"keyids", std::move(keyids)}, {"threshold", role.threshold}}});
  }
  value.set("roles", std::move(roles));
  for (const auto& extra : content.extra) value.set(extra.key, extra.value);
  return value;
}

json::Value meta_entry(std::int64_t version, std::string_view bytes, bool with_length, bool with_hashes) {
  json::Value entry = json::Object{{"version", version}};
  // Length and hash describe `bytes` exactly as passed, so pass the very text that is published,
  // not a fresh dump with other formatting.
  if (with_length) entry.set("length", static_cast<std::uint64_t>(bytes.size()));
  if (with_hashes) entry.set("hashes", json::Object{{"sha256", platform::sha256_hex(bytes)}});
  return entry;
}

std::string consistent_target_file(std::string_view target_path, std::string_view sha256) {
  std::string name(target_path);
  const std::size_t slash = name.rfind('/');
  // For "a/b.bin" the slash is at 1, so the insertion at 2 gives "a/<sha256>.b.bin"; without a
  // slash the prefix goes at 0.
  name.insert(slash == std::string::npos ? 0 : slash + 1, std::string(sha256) + ".");
  return "targets/" + name;
}

}  // namespace beta::publish
