/*
 * Brings the TUF metadata in the state directory up to date and returns a release that agrees with
 * it. refresh checks its inputs and the entries on disk, runs the updater, whose on_root_trusted
 * hook renews metadata/root.json, walks the root history from the bootstrap root to the current
 * one, and last loads release.json and compares its rows with the TUF targets. The order matters:
 * a hard-linked root.json must be converted before safe_local sees it, as safe_local refuses a
 * file with two names.
 */
#include "beta_guard/refresh.h"

#include <cerrno>
#include <regex>
#include <string>
#include <system_error>

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_guard/trust_policy.h"
#include "beta_install/tree_safe.h"
#include "beta_resume/resume_fetcher.h"
#include "platform/atomic_file.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/file_status.h"
#include "platform/url.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

// Applied twice: to the length the targets metadata states, before any download, and to the read
// of the file itself.
constexpr std::uint64_t kMaxRelease = 8388608;

std::string history_name(std::int64_t version) {
  return "root_history/" + std::to_string(version) + ".root.json";
}

void check_endpoint(std::string_view url) {
  // The top-level name .invalid is reserved and never resolves, so a host under it counts as not
  // provisioned.
  const platform::UrlParts parts = platform::split_url(url);
  if (parts.scheme != "https" || parts.host.empty() || parts.host.ends_with(".invalid") ||
      !parts.username.empty() || !parts.password.empty())
    throw SecurityError("Beta HTTPS endpoints not provisioned");
}

void make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw os_error("create directory", dir, ec.value());
}

// A legacy root cache: a relative link to one history file.
void check_root_cache_link(const fs::path& metadata) {
  std::string text = platform::read_link_text(metadata / "root.json");
  std::replace(text.begin(), text.end(), '\\', '/');
  // The whole text must match, so an absolute path, a ".." or a version such as 0 or 03 is refused
  // before the target is looked at.
  static const std::regex kLink("root_history/[1-9][0-9]*\\.root\\.json");
  if (!std::regex_match(text, kLink)) throw SecurityError("Unsafe TUF root cache link");
  const platform::EntryStatus target = platform::entry_status(safe_local(metadata, text));
  if (!target.exists || !target.is_regular) throw SecurityError("Missing TUF root history");
}

void cross_check(const tuf::Updater& updater, const json::Array& rows) {
  for (const auto& row : rows) {
    const std::string& path = row.at("Path").as_string();
    const std::optional<tuf::TargetInfo> info = updater.get_targetinfo("client/" + path);
    const std::string* sha = info ? info->hash("sha256") : nullptr;
    // Sizes are compared as decimal text. That is exact because neither side has leading zeros,
    // and validation has already refused negative sizes.
    if (!info || std::to_string(info->length) != row.at("Size").as_integer().digits || sha == nullptr ||
        *sha != row.at("Sha256").as_string())
      throw SecurityError("Release/targets disagreement: " + path);
  }
}

}  // namespace

void RootCacheUpdater::on_root_trusted() {
  const tuf::Metadata& trusted = trusted_root();
  const std::string raw = platform::read_file(safe_local(metadata_dir(), history_name(trusted.version())));
  const tuf::Metadata cached = _validate_root_authorities(raw);
  // Compares the signed content rather than the file bytes. The bytes written next are the ones
  // checked here, with no second read in between.
  if (!(cached.signed_value() == trusted.signed_value()))
    throw SecurityError("TUF root cache disagrees with authenticated root");
  _write_root_cache(metadata_dir(), raw);
}

void _write_root_cache(const fs::path& metadata, std::string_view raw) {
  // The name passes the release-path rules, so a leftover from a crash is
  // inspected like any other entry by the next refresh.
  platform::AtomicFile tmp = platform::AtomicFile::create_unique(metadata, "root-cache-", ".tmp");
  tmp.write(raw);
  // The rename puts a new file under the name instead of writing into the old one, so a history
  // file hard-linked to the old root.json keeps its content.
  tmp.commit_as(metadata / "root.json");
}

void _migrate_tuf_root_hardlink(const fs::path& state) {
  const fs::path cache = state / "metadata" / "root.json";
  const platform::EntryStatus st = platform::entry_status(cache);
  // A symbolic link is left to check_root_cache_link, and a link count of 1 means the cache is
  // already a file of its own.
  if (!st.exists || st.is_link || st.link_count == 1) return;
  if (!st.is_regular || st.link_count != 2) throw SecurityError("Unsafe TUF root cache hardlink");

  const std::string raw = platform::read_file(cache);
  const tuf::Metadata root = _validate_root_authorities(raw);
  const std::string history = "metadata/" + history_name(root.version());
  // Only the folders on the way matter here; "probe" is a filler name. The history file itself
  // cannot go through safe_local yet, since its link count of 2 would be refused.
  safe_local(state, "metadata/root_history/probe");
  const platform::EntryStatus hs = platform::entry_status(state / history);
  if (!hs.exists) throw SecurityError("Missing TUF root history");
  // Equal device and file id show that both names are one file, so a link count of 2 leaves no
  // room for a third name elsewhere.
  if (hs.is_link || !hs.is_regular || hs.link_count != 2 || hs.device != st.device || hs.file_id != st.file_id ||
      platform::read_file(state / history) != raw)
    throw SecurityError("Unsafe TUF root cache hardlink");

  _write_root_cache(state / "metadata", raw);
  // Both names must have a link count of 1 by now, or safe_local throws.
  safe_local(state, "metadata/root.json");
  safe_local(state, history);
}

Refreshed refresh(const fs::path& state, std::string_view root_bytes, std::string_view metadata_url,
                  std::string_view target_url, std::shared_ptr<tuf::Fetcher> fetcher, tuf::UpdaterSettings settings) {
  const tuf::Metadata bootstrap = _validate_root_authorities(root_bytes);
  check_endpoint(metadata_url);
  check_endpoint(target_url);

  make_directories(state);
  safe_local(state, "metadata/root_history/probe");
  safe_local(state, "targets/release.json");
  _migrate_tuf_root_hardlink(state);

  const fs::path metadata = state / "metadata";
  const bool cache_is_link = platform::entry_status(metadata / "root.json").is_link;
  if (cache_is_link) {
    check_root_cache_link(metadata);
  } else {
    safe_local(state, "metadata/root.json");
  }
  // Every entry is checked before the TUF client reads or writes any of them.
  tree_safe(state, "metadata", [&](const std::string& rel) { return cache_is_link && rel == "metadata/root.json"; });

  make_directories(metadata);
  make_directories(state / "targets");

  // The TUF client's own fetcher, when no fetcher is given, refuses a
  // redirect as every other download does.
  settings.https = refusing_redirects(std::move(settings.https));
  auto updater = std::make_unique<RootCacheUpdater>(metadata, std::string(metadata_url), state / "targets",
                                                    std::string(target_url), std::move(fetcher), root_bytes,
                                                    std::move(settings));
  updater->refresh();

  const tuf::Metadata current = validate_root(platform::read_file(metadata / "root.json"));
  tuf::Metadata previous = bootstrap;
  // With bootstrap version 2 and current version 4 this checks 2 to 3 and 3 to 4; the call after
  // the loop then compares history file 4 with root.json. When both versions are equal the loop
  // does not run and the bootstrap root is compared with root.json directly.
  for (std::int64_t v = bootstrap.version() + 1; v <= current.version(); ++v) {
    const tuf::Metadata next = _validate_root_authorities(platform::read_file(safe_local(metadata, history_name(v))));
    // The file name only claims a version; the one inside must match it, or a step of the chain
    // could be skipped or repeated.
    if (next.version() != v) throw SecurityError("Root history version disagreement");
    validate_policy_transition(previous, next);
    previous = next;
  }
  validate_policy_transition(previous, current);

  const std::optional<tuf::TargetInfo> info = updater->get_targetinfo("release.json");
  if (!info || info->length > kMaxRelease) throw SecurityError("Missing or oversized beta release");
  std::optional<fs::path> release = updater->find_cached_target(*info);
  if (!release) release = updater->download_target(*info);

  ReleaseManifest manifest = json::parse(platform::read_file(*release, kMaxRelease));
  // Validation runs first and guarantees the members that cross_check reads with at(). The rows it
  // returns live inside manifest, which is therefore moved out only afterwards.
  cross_check(*updater, validate_manifest(manifest));
  return {std::move(updater), std::move(manifest)};
}

}  // namespace beta
