/*
 * Converts an activation record to the journal's JSON and turns such JSON back into checked rows.
 * The two directions must agree on member names and digest forms, because activate_delta passes
 * its own record through activation_entries before sealing it. Reading checks schema and root
 * first, then the id, then the rows, since the id becomes part of each row's rollback path. One
 * bad row refuses the whole journal, so a caller never gets a partial list.
 */
#include "beta_install/activation_record.h"

#include <string_view>
#include <unordered_set>

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "platform/unicode.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}


json::Value digest_or_null(const std::optional<std::string>& digest) {
  return digest ? json::Value(*digest) : json::Value(nullptr);
}

// Returns the digest a row names in `member`, after "Invalid transaction hash".
std::optional<std::string> row_digest(const json::Value& row, std::string_view member) {
  // A missing member is malformed, while null is a real value meaning no file on that side;
  // treating both alike would let a damaged row pass as an addition or a deletion.
  const json::Value* value = row.find(member);
  if (value == nullptr) throw MalformedInput("Activation journal row without '" + std::string(member) + "'");
  if (value->is_null()) return std::nullopt;
  if (!value->is_string() || !is_lower_hex(value->as_string(), 64)) throw SecurityError("Invalid transaction hash");
  return value->as_string();
}

}  // namespace

json::Value ActivationChange::to_json() const {
  json::Object row;
  row.push_back({"path", path});
  row.push_back({"old", digest_or_null(old_sha256)});
  row.push_back({"new", digest_or_null(new_sha256)});
  return row;
}

json::Value ActivationRecord::to_json() const {
  json::Array rows;
  rows.reserve(files.size());
  for (const ActivationChange& change : files) rows.push_back(change.to_json());
  json::Object record;
  record.push_back({"schema", 1});
  record.push_back({"root", root});
  record.push_back({"id", id});
  record.push_back({"phase", phase});
  record.push_back({"version", version});
  record.push_back({"stage", stage});
  record.push_back({"files", std::move(rows)});
  if (manifest) record.push_back({"manifest", *manifest});
  return record;
}

std::string activation_root_text(const std::filesystem::path& root) {
  // Upper-casing lets a root typed as /opt/Game match a journal that says /OPT/GAME. Invalid bytes
  // are replaced first, as the case mapping needs valid UTF-8.
  return unicode::to_upper(unicode::lossy_utf8(platform::utf8_of(absolute_lexical(root))));
}

std::vector<ActivationChange> activation_entries(const std::filesystem::path& root, const json::Value& record) {
  const json::Value* schema = record.find("schema");
  const json::Value* root_text = record.find("root");
  if (schema == nullptr || !(*schema == json::Value(1)) || root_text == nullptr ||
      !(*root_text == json::Value(activation_root_text(root))))
    throw SecurityError("Wrong activation journal");

  const json::Value* id_value = record.find("id");
  // An absent or non-string id becomes empty and so fails the length check below.
  const std::string id = id_value == nullptr ? std::string() : id_value->is_string() ? id_value->as_string() : std::string();
  if (!is_lower_hex(id, 32)) throw SecurityError("Invalid transaction identity");

  const json::Value* files = record.find("files");
  if (files == nullptr || !files->is_array()) throw MalformedInput("Activation journal without a files list");
  std::vector<ActivationChange> rows;
  std::unordered_set<std::string> seen;
  for (const json::Value& row : files->as_array()) {
    const json::Value* path = row.find("path");
    if (path == nullptr || !path->is_string()) throw MalformedInput("Activation journal row without a path");
    const std::string& text = path->as_string();
    // Parsed JSON text is always valid UTF-8, which the case folding needs.
    const std::string key = path_key(text);
    // Comparing keys also catches ".Launcher/x", and a path without a slash is compared whole. Two
    // rows with one key would name the same live file and compete for one backup.
    if (std::string_view(key).substr(0, key.find('/')) == ".launcher" || !seen.insert(key).second)
      throw SecurityError("Unsafe journal path");
    safe_local(root, text);
    // The prefix adds 52 characters (19 + 32 + 1), so a path that passes alone can still fail
    // here: 168 characters become 220.
    safe_local(root, ".launcher/rollback/" + id + "/" + text);
    ActivationChange change{text, {}, {}};
    change.old_sha256 = row_digest(row, "old");
    change.new_sha256 = row_digest(row, "new");
    rows.push_back(std::move(change));
  }
  return rows;
}

}  // namespace beta
