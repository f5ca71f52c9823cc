/*
 * Checks a published update repository by refreshing against it as a client would, then reporting
 * each role's version and expiry and, on request, the faults found in its targets. The fetcher
 * here answers the client's URLs from a local document root, so the same check can run without a
 * server. A failed refresh throws out of the check, while a target that fails to download or match
 * its block map becomes a fault in the report. The role files are read from the state directory,
 * so the refresh has to come first.
 */
#include "beta_publish/repository_check.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>

#include "beta_guard/refresh.h"
#include "beta_pack/pack_plan.h"
#include "platform/file_io.h"
#include "platform/utf8_path.h"

namespace beta::publish {

namespace fs = std::filesystem;

namespace {

class FileDownload final : public tuf::Download {
 public:
  explicit FileDownload(const fs::path& path) : in_(path, std::ios::binary) {}
  // Reaching the end of the file sets only the eof and fail bits, so a short last block is
  // returned by its count and the next call returns 0. Only a bad stream throws.
  std::size_t read(std::span<std::byte> buffer) override {
    in_.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    if (in_.bad()) throw std::runtime_error("read failed");
    return static_cast<std::size_t>(in_.gcount());
  }

 private:
  std::ifstream in_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns `text` with every %XX escape decoded, or absent for a broken
// escape or an encoded NUL.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "%4" the index 2 is not below the size 2, so the
    // escape counts as broken, while "%41" just fits.
    const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash, which the path check then treats as a separator like
    // any other.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Accepts only relative paths whose every slash-separated part is a real name. "a//b" and "a/" are
// refused for their empty part.
bool is_safe_request(const std::string& request) {
  if (request.empty() || request.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = request.find('/', start);
    const std::string part = request.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Returns what is wrong with the pack at `file` against the block map of
// `row`, or absent when every block hash is the bytes'.
std::optional<std::string> block_map_fault(const fs::path& file, const ManifestRow& row) {
  const json::Value& chunks = row.at("Chunks");
  const auto block_size = chunks.at("BlockSize").as_int64();
  if (!block_size || *block_size <= 0) return "its block map has no block size";
  // Hashes the file again with the block size the row lists, so both lists cut the file at the
  // same places.
  const json::Value computed = chunks_for(file, row, static_cast<std::uint64_t>(*block_size));
  const json::Array& listed = chunks.at("Hashes").as_array();
  const json::Array& actual = computed.at("Hashes").as_array();
  // Equal lengths are settled first because the loop below indexes both lists with one counter.
  if (listed.size() != actual.size())
    return "its block map lists " + std::to_string(listed.size()) + " blocks, its bytes make " +
           std::to_string(actual.size());
  for (std::size_t i = 0; i < listed.size(); ++i)
    if (!(listed[i] == actual[i])) return "block " + std::to_string(i) + " does not match its block map";
  return std::nullopt;
}

// Reads back every target `updater` trusts into `scratch` and records what
// fails.
void read_every_target(tuf::Updater& updater, const tuf::Metadata& targets, const ReleaseManifest& manifest,
                       const fs::path& scratch, const ReadProgress& progress, RepositoryReport& report) {
  // Keyed by target path, hence the "client/" prefix on the manifest's own paths. The values point
  // into `manifest`, which must outlive the map.
  std::map<std::string, const ManifestRow*> packs;
  for (const json::Value& row : manifest.at("Files").as_array())
    if (row.find("Chunks") != nullptr) packs.emplace("client/" + row.at("Path").as_string(), &row);
  std::vector<tuf::TargetInfo> infos;
  std::uint64_t total = 0;
  for (const json::Member& member : targets.signed_value().at("targets").as_object()) {
    auto info = updater.get_targetinfo(member.key);
    if (!info) continue;
    total += info->length;
    infos.push_back(std::move(*info));
  }
  std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  fs::create_directories(scratch);
  const fs::path file = scratch / "target";
  std::uint64_t done = 0;
  for (const tuf::TargetInfo& info : infos) {
    // One failing target must not end the run, so an exception from the download or the block map
    // check is recorded against its path.
    try {
      updater.download_target(info, file);
      const auto pack = packs.find(info.path);
      if (pack != packs.end())
        if (auto fault = block_map_fault(file, *pack->second)) report.faults.push_back({info.path, *fault});
    } catch (const std::exception& e) {
      report.faults.push_back({info.path, e.what()});
    }
    std::error_code ignored;
    fs::remove(file, ignored);
    ++report.targets_read;
    // Failed targets count too, so progress still reaches the total: with lengths 10 and 30 it
    // reports 10 of 40, then 40 of 40, even if the first fails.
    done += info.length;
    report.bytes_read = done;
    if (progress) progress(done, total);
  }
}

}  // namespace

LocalRepositoryFetcher::LocalRepositoryFetcher(fs::path docroot, std::string base_url)
    : docroot_(std::move(docroot)), base_url_(std::move(base_url)) {}

std::unique_ptr<tuf::Download> LocalRepositoryFetcher::download_file(const std::string& url, std::uint64_t) {
  // A request decoded to dot segments or an absolute path is not one this
  // repository's layout makes: it is answered as missing.
  const auto request =
      percent_decoded(url.compare(0, base_url_.size(), base_url_) == 0 ? url.substr(base_url_.size()) : "");
  // The path is checked after decoding, so "%2e%2e/x" is refused as "../x". A URL outside the base
  // becomes an empty request, which is refused as well.
  if (!request || !is_safe_request(*request) || !fs::is_regular_file(docroot_ / platform::path_from_utf8(*request)))
    throw tuf::DownloadHttpError("HTTP 404 for " + url, 404);
  const fs::path file = docroot_ / platform::path_from_utf8(*request);
  return std::make_unique<FileDownload>(file);
}

// `repository` is joined to "metadata/" and "targets/" as it stands, so it must end with a slash.
RepositoryReport check_repository(const fs::path& state, const std::string& root_bytes, const std::string& repository,
                                  std::shared_ptr<tuf::Fetcher> fetcher, const platform::HttpsOptions& https,
                                  std::chrono::seconds margin, bool read_targets, const ReadProgress& progress) {
  tuf::UpdaterSettings settings;
  settings.https = https;
  const Refreshed refreshed =
      refresh(state, root_bytes, repository + "metadata/", repository + "targets/", std::move(fetcher), settings);
  // Expiry is judged at this later moment: with a margin of 7 days, a role that expires in 5 is
  // already reported as expired.
  const auto later = std::chrono::system_clock::now() + margin;
  RepositoryReport report;
  const auto add = [&](const tuf::Metadata& meta) {
    report.roles.push_back({meta.type(), meta.version(), meta.expires(), meta.is_expired(later)});
  };
  add(refreshed.updater->trusted_root());
  for (const char* role : {"timestamp", "snapshot"})
    add(tuf::Metadata::parse(platform::read_file(state / "metadata" / (std::string(role) + ".json"))));
  const tuf::Metadata targets = tuf::Metadata::parse(platform::read_file(state / "metadata" / "targets.json"));
  add(targets);
  if (read_targets)
    read_every_target(*refreshed.updater, targets, refreshed.manifest, state / "target-check", progress, report);
  return report;
}

}  // namespace beta::publish
