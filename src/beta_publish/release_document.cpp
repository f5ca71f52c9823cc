#include "beta_publish/release_document.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "beta_guard/manifest.h"
#include "beta_guard/security_error.h"
#include "beta_pack/pack_plan.h"
#include "platform/sha256.h"
#include "platform/utf8_path.h"

namespace beta::publish {

namespace fs = std::filesystem;

std::vector<std::string> client_files(const fs::path& client) {
  if (!fs::is_directory(fs::symlink_status(client)))
    throw std::runtime_error(platform::utf8_of(client) + " is not a directory");
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(client)) {
    if (entry.is_symlink())
      throw std::runtime_error(platform::utf8_of(entry.path()) + " is a link; a release holds files");
    if (entry.is_regular_file()) paths.push_back(platform::generic_utf8_of(fs::relative(entry.path(), client)));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

namespace {

// Validates `document` as a client does, except that every required file the
// client lacks is named at once, not only the first: the check names the
// first, which a placeholder row then stands in for while it runs again.
void validate_manifest_naming_every_missing_file(json::Value document) {
  constexpr std::string_view kMissing = "Missing required target ";
  std::vector<std::string> missing;
  for (;;) {
    try {
      validate_manifest(document);
    } catch (const SecurityError& e) {
      const std::string_view what = e.what();
      if (!what.starts_with(kMissing)) throw;
      const std::string path(what.substr(kMissing.size()));
      if (std::find(missing.begin(), missing.end(), path) != missing.end()) throw;
      missing.push_back(path);
      document.find("Files")->as_array().push_back(
          json::Object{{"Path", path}, {"Size", std::uint64_t{0}}, {"Sha256", std::string(64, '0')}});
      continue;
    }
    break;
  }
  if (missing.size() == 1) throw SecurityError(std::string(kMissing) + missing.front());
  if (missing.empty()) return;
  std::string list;
  for (const std::string& path : missing) list.append(list.empty() ? "" : ", ").append(path);
  throw SecurityError("Missing required targets " + list);
}

}  // namespace

json::Value release_document(const fs::path& client, const std::string& version) {
  json::Array files;
  for (const std::string& path : client_files(client)) {
    const fs::path file = client / platform::path_from_utf8(path);
    files.push_back(json::Object{{"Path", path},
                                 {"Size", static_cast<std::uint64_t>(fs::file_size(file))},
                                 {"Sha256", platform::sha256_file_hex(file)}});
  }
  json::Value document =
      json::Object{{"Channel", "tangent-beta"}, {"Version", json::Integer{version}}, {"Files", std::move(files)}};
  // The program's own block maps and weak sums: every pack of MIN_SIZE bytes
  // or more, each file checked against its row while its blocks are hashed.
  attach_chunks(document, client, /*pieces=*/true);
  validate_manifest_naming_every_missing_file(document);
  return document;
}

}  // namespace beta::publish
