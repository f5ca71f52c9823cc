#include "beta_install/installed_manifest.h"

#include <unordered_set>

#include "beta_guard/path_rules.h"
#include "beta_install/sealed_record.h"

namespace beta {
namespace {

constexpr const char* kRecord = kInstalledRecord;

}  // namespace

json::Array obsolete_files(const std::filesystem::path& root, const ReleaseManifest& manifest,
                           const platform::Sealer& sealer) {
  // The usual case, a client checked against the release it already holds:
  // the record then holds this very text, written by remember_manifest, and
  // nothing in it can be obsolete. A text comparison spares parsing a second
  // document as large as the release.
  std::optional<std::string> text = read_sealed_text(root, kRecord, sealer);
  if (!text) return {};
  if (is_record_text(*text, manifest)) {
    validate_manifest(manifest);  // what validating the record would have checked
    return {};
  }
  const std::optional<json::Value> installed = parse_sealed_text(*text);
  text.reset();
  if (!installed || is_empty_record(*installed)) return {};
  const json::Array& old_rows = validate_manifest(*installed);

  std::unordered_set<std::string> current;
  for (const auto& row : manifest.at("Files").as_array()) current.insert(path_key(row.at("Path").as_string()));
  json::Array obsolete;
  for (const auto& row : old_rows)
    if (!current.contains(path_key(row.at("Path").as_string()))) obsolete.push_back(row);
  return obsolete;
}

void remember_manifest(const std::filesystem::path& root, const ReleaseManifest& manifest,
                       const platform::Sealer& sealer) {
  write_sealed(root, kRecord, manifest, sealer);
}

}  // namespace beta
