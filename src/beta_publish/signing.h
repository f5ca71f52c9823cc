#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/key_file.h"

// The signed documents of a TUF repository as the owners make them: key
// objects and key ids, signatures over the canonical form the client checks,
// and the `signed` parts of the four top-level roles.
namespace beta::publish {

using platform::KeyKind;
using platform::SigningKey;

// Returns `when` as TUF writes expiry times: YYYY-MM-DDTHH:MM:SSZ.
std::string format_expires(std::chrono::system_clock::time_point when);
// Returns format_expires(now + offset); a negative offset gives a past date.
std::string expires_in(std::chrono::seconds offset);

// Returns the TUF key object of `key`: {"keytype", "scheme", "keyval": {"public"}}.
json::Value public_key_object(const SigningKey& key);
// Returns the lower-case hex SHA-256 of the canonical JSON of `key_object`,
// the key id securesystemslib gives it.
std::string key_id_of(const json::Value& key_object);

// Returns {"keyid", "sig"} signing the canonical JSON of `signed_value`.
json::Value signature_entry(const SigningKey& key, const json::Value& signed_value);
// Returns {"signatures": signatures, "signed": signed_value}, compact with
// sorted keys, `signatures` used as given.
std::string metadata_document(const json::Value& signed_value, json::Array signatures);

// Returns {"_type", "spec_version": "1.0.31", "version", "expires"}.
json::Value signed_common(std::string_view type, std::int64_t version,
                          std::string_view expires = "2099-01-01T00:00:00Z");

struct RootRole {
  std::vector<std::string> keyids;  // repeats kept
  std::int64_t threshold = 1;
};

// The members of a root's `signed`, listed in the order they are written.
struct RootContent {
  std::int64_t version = 1;
  std::string expires = "2099-01-01T00:00:00Z";
  bool consistent_snapshot = true;
  std::vector<std::pair<std::string, json::Value>> keys;  // key id, key object
  std::vector<std::pair<std::string, RootRole>> roles;    // role name, role
  json::Object extra;  // written after the others, e.g. the owner policy member

  // Lists `key_object` under `keyid` unless that id is listed already.
  RootContent& add_key(const std::string& keyid, const json::Value& key_object);
  // Lists each key object and sets role `name` to their ids with `threshold`.
  RootContent& add_role(std::string name, const std::vector<json::Value>& key_objects, std::int64_t threshold = 1);
};

// Returns the `signed` object of a root with `content`.
json::Value root_signed(const RootContent& content);

// Returns the meta entry of a listed document: its version, and its length
// and SHA-256 when asked.
json::Value meta_entry(std::int64_t version, std::string_view bytes, bool with_length = true, bool with_hashes = true);

// Returns the served name of a target under consistent snapshots, relative to
// the document root: "targets/" + the path with its last component prefixed
// by "<sha256>.".
std::string consistent_target_file(std::string_view target_path, std::string_view sha256);

}  // namespace beta::publish
