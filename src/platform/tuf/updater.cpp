#include "platform/tuf/updater.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/file_status.h"
#include "platform/digest.h"
#include "platform/sha256.h"

namespace beta::tuf {

const std::string* TargetInfo::hash(std::string_view algorithm) const {
  for (const auto& [name, digest] : hashes)
    if (name == algorithm) return &digest;
  return nullptr;
}

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kTimestampFile = "timestamp.json";
constexpr std::string_view kSnapshotFile = "snapshot.json";
constexpr std::string_view kTargetsFile = "targets.json";

using Hashes = std::vector<std::pair<std::string, std::string>>;

// What a timestamp or snapshot says of one metadata file.
struct MetaInfo {
  std::int64_t version = 0;
  std::optional<std::uint64_t> length;
  Hashes hashes;
};

[[noreturn]] void malformed(const std::string& what) { throw MalformedInput("TUF metadata: " + what); }
[[noreturn]] void refuse(const std::string& what) { throw RepositoryError("TUF: " + what); }

std::optional<std::uint64_t> non_negative(const json::Value& value) {
  const auto number = value.is_integer() ? value.as_int64() : std::nullopt;
  if (!number || *number < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*number);
}

// Like python-tuf: a listed hashes member must name at least one digest, so
// that its presence always means something is checked.
Hashes parse_hashes(const json::Value& value, const std::string& where) {
  if (!value.is_object() || value.as_object().empty()) malformed(where + ": \"hashes\" is not a non-empty object");
  Hashes hashes;
  for (const json::Member& member : value.as_object()) {
    if (!member.value.is_string()) malformed(where + ": hash \"" + member.key + "\" is not a string");
    hashes.emplace_back(member.key, member.value.as_string());
  }
  return hashes;
}

MetaInfo parse_meta(const json::Value& value, const std::string& where) {
  if (!value.is_object()) malformed(where + " is not an object");
  MetaInfo info;
  const json::Value* version = value.find("version");
  const auto number = version != nullptr && version->is_integer() ? version->as_int64() : std::nullopt;
  if (!number || *number < 1) malformed(where + ": \"version\" is not a positive integer");
  info.version = *number;
  if (const json::Value* length = value.find("length")) {
    info.length = non_negative(*length);
    if (!info.length) malformed(where + ": \"length\" is not a non-negative integer");
  }
  if (const json::Value* hashes = value.find("hashes")) info.hashes = parse_hashes(*hashes, where);
  return info;
}

const json::Object& object_member(const Metadata& md, std::string_view name) {
  const json::Value* value = md.signed_value().find(name);
  if (value == nullptr || !value->is_object()) malformed(md.type() + " lacks a \"" + std::string(name) + "\" object");
  return value->as_object();
}

MetaInfo snapshot_meta_of(const Metadata& timestamp) {
  for (const json::Member& entry : object_member(timestamp, "meta"))
    if (entry.key == kSnapshotFile) return parse_meta(entry.value, "timestamp meta snapshot.json");
  malformed("timestamp meta lacks snapshot.json");
}

std::map<std::string, MetaInfo, std::less<>> meta_of_snapshot(const Metadata& snapshot) {
  std::map<std::string, MetaInfo, std::less<>> meta;
  for (const json::Member& entry : object_member(snapshot, "meta"))
    meta[entry.key] = parse_meta(entry.value, "snapshot meta " + entry.key);
  return meta;
}

// Returns what `entry` of a targets role's "targets" says of its target.
// Throws MalformedInput for an entry that is not an object, a length that is
// not a non-negative integer, or hashes missing or malformed.
TargetInfo target_info(const json::Member& entry) {
  const std::string where = "target " + entry.key;
  if (!entry.value.is_object()) malformed(where + " is not an object");
  TargetInfo info;
  info.path = entry.key;
  const json::Value* length = entry.value.find("length");
  const auto bytes = length != nullptr ? non_negative(*length) : std::nullopt;
  if (!bytes) malformed(where + ": \"length\" is not a non-negative integer");
  info.length = *bytes;
  const json::Value* hashes = entry.value.find("hashes");
  if (hashes == nullptr) malformed(where + " lacks \"hashes\"");
  info.hashes = parse_hashes(*hashes, where);
  return info;
}

// The targets a targets role lists, by path, pointing into the role's own
// parsed document rather than copying it: a role listing every file of a
// client is the largest thing a refresh holds, and a copy would double it.
// Every entry is checked when the index is built, so a malformed one fails
// the refresh and not a later lookup.
class TargetIndex {
 public:
  TargetIndex() = default;
  explicit TargetIndex(const Metadata& targets) {
    const json::Object& listed = object_member(targets, "targets");
    entries_.reserve(listed.size());
    for (const json::Member& entry : listed) {
      target_info(entry);
      entries_.push_back(&entry);
    }
    // Keys are unique: the parser keeps one member per key.
    std::sort(entries_.begin(), entries_.end(),
              [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  }

  std::optional<TargetInfo> find(std::string_view path) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), path,
                                     [](const json::Member* entry, std::string_view p) { return entry->key < p; });
    if (at == entries_.end() || (*at)->key != path) return std::nullopt;
    return target_info(**at);
  }

 private:
  std::vector<const json::Member*> entries_;
};

// Returns `name` fit to be one URL path segment or one file name: slashes in
// a role or target name must not open directories.
std::string encode_name(std::string_view name) {
  std::string out;
  for (const char c : platform::percent_encode_path(name)) {
    if (c == '/')
      out += "%2F";
    else
      out.push_back(c);
  }
  return out;
}

std::string with_trailing_slash(std::string url) {
  if (url.empty() || url.back() != '/') url.push_back('/');
  return url;
}

// Checks every listed digest of a byte stream fed piece by piece, for each
// algorithm this client can compute; digests of other algorithms are passed
// over, as long as at least one is checked.
class HashCheck {
 public:
  // Throws RepositoryError naming `what` when digests are listed but none of
  // an algorithm this client can compute: a digest that cannot be checked
  // must not pass as checked. (Metadata may list no digest at all; targets
  // always list one, see require_hashes.)
  HashCheck(const Hashes& expected, std::string what) : what_(std::move(what)) {
    for (const auto& [algorithm, digest] : expected) {
      if (auto computed = platform::Digest::named(algorithm)) checks_.push_back({&algorithm, &digest, std::move(computed)});
    }
    if (checks_.empty() && !expected.empty()) {
      std::string names;
      for (const auto& entry : expected) names += (names.empty() ? "\"" : ", \"") + entry.first + "\"";
      refuse(what_ + " lists no hash algorithm this client supports (" + names + ")");
    }
  }
  void update(std::string_view bytes) {
    for (const Check& check : checks_) check.computed->update(bytes);
  }
  // Throws RepositoryError unless every checked digest matches.
  void finish() {
    for (const Check& check : checks_)
      if (check.computed->finish_hex() != *check.digest)
        refuse(what_ + " does not match its " + *check.algorithm + " digest");
  }

 private:
  struct Check {
    const std::string* algorithm;
    const std::string* digest;
    std::unique_ptr<platform::Digest> computed;
  };
  std::string what_;
  std::vector<Check> checks_;
};

void check_length_and_hashes(std::string_view bytes, const MetaInfo& meta, const std::string& what) {
  if (meta.length && bytes.size() != *meta.length)
    refuse(what + " is " + std::to_string(bytes.size()) + " bytes, not the " + std::to_string(*meta.length) +
           " listed");
  HashCheck check(meta.hashes, what);
  check.update(bytes);
  check.finish();
}

// Reads at most one byte past `bound`, so that an endless stream is refused
// without ever being held.
std::string read_bounded(Download& download, std::uint64_t bound, const std::string& url) {
  std::string bytes;
  std::vector<std::byte> buffer(kChunk);
  for (;;) {
    const std::uint64_t room = bound - bytes.size();
    const std::size_t want = room < kChunk ? static_cast<std::size_t>(room) + 1 : kChunk;
    const std::size_t n = download.read(std::span(buffer.data(), want));
    if (n == 0) return bytes;
    if (n > room) refuse("endless data: " + url + " is longer than " + std::to_string(bound) + " bytes");
    bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
}

// Returns the cached file's bytes, or absent when it is missing, not a plain
// file, unreadable or longer than `bound`: the cache is a hint, never a source
// of trust, so its failures only cost a download.
std::optional<std::string> read_cached(const std::filesystem::path& path, std::uint64_t bound) {
  try {
    const platform::EntryStatus status = platform::entry_status(path);
    if (!status.exists || !status.is_regular) return std::nullopt;
    platform::InputFile file(path);
    return platform::read_rest(file, bound);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void store(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  platform::AtomicFile file(temporary);
  file.write(bytes);
  file.commit_as(path);
}

// Parses `bytes` as metadata of type `role` and checks the threshold of
// signatures that `delegator` requires for it.
Metadata verified(std::string_view bytes, std::string_view role, const Metadata& delegator) {
  Metadata md = Metadata::parse(bytes);
  if (md.type() != role) refuse("expected " + std::string(role) + " metadata, got " + md.type());
  verify_delegate(delegator, role, md);
  return md;
}

std::string describe(const Metadata& md) { return md.type() + " version " + std::to_string(md.version()); }

}  // namespace

struct Updater::State {
  struct Fetched {
    std::unique_ptr<Download> download;
    std::string bytes;
  };

  std::string metadata_base_url;
  std::filesystem::path target_dir;
  std::string target_base_url;
  std::shared_ptr<Fetcher> fetcher;
  UpdaterSettings settings;

  Metadata root;
  std::string root_bytes;
  std::optional<Metadata> timestamp;
  std::optional<Metadata> snapshot;
  // The index points into `targets`: it is rebuilt whenever `targets` is
  // replaced and cleared with it.
  std::optional<Metadata> targets;
  TargetIndex target_index;
  bool refreshed = false;

  std::chrono::system_clock::time_point now() const { return settings.now(); }

  Fetched fetch(const std::string& url, std::uint64_t bound) const {
    Fetched fetched{fetcher->download_file(url, bound), {}};
    fetched.bytes = read_bounded(*fetched.download, bound, url);
    return fetched;
  }

  Fetched fetch_metadata(std::string_view role, std::uint64_t bound, std::optional<std::int64_t> version) const {
    std::string name = encode_name(role) + ".json";
    if (version) name = std::to_string(*version) + "." + name;
    return fetch(metadata_base_url + name, bound);
  }

  // Fetches version `version` of a role that a snapshot or timestamp lists:
  // by its versioned name under consistent snapshots, else by its plain one.
  Fetched fetch_listed(std::string_view role, std::uint64_t bound, std::int64_t version) const {
    if (root.consistent_snapshot()) return fetch_metadata(role, bound, version);
    return fetch_metadata(role, bound, std::nullopt);
  }

  // Returns root version `next` parsed from `bytes`, signed by the threshold
  // of the trusted root and of itself.
  Metadata next_root(std::string_view bytes, std::int64_t next) const {
    Metadata fresh = verified(bytes, "root", root);
    if (fresh.version() != next)
      refuse("expected root version " + std::to_string(next) + ", got " + std::to_string(fresh.version()));
    verify_delegate(fresh, "root", fresh);
    return fresh;
  }

  void check_not_expired(const Metadata& md) const {
    if (md.is_expired(now())) refuse(describe(md) + " expired at " + md.expires());
  }

  void load_timestamp(const std::filesystem::path& dir) {
    if (const auto cached = read_cached(dir / kTimestampFile, settings.timestamp_max_length)) {
      // An expired cached timestamp still guards against rollback, as in
      // python-tuf; only one that fails to verify is ignored.
      try {
        Metadata md = verified(*cached, "timestamp", root);
        snapshot_meta_of(md);
        timestamp = std::move(md);
      } catch (const MalformedInput&) {
      } catch (const RepositoryError&) {
      }
    }

    Fetched fetched = fetch_metadata("timestamp", settings.timestamp_max_length, std::nullopt);
    Metadata fresh = verified(fetched.bytes, "timestamp", root);
    const MetaInfo fresh_meta = snapshot_meta_of(fresh);
    if (timestamp) {
      if (fresh.version() < timestamp->version())
        refuse("timestamp rollback from version " + std::to_string(timestamp->version()) + " to " +
               std::to_string(fresh.version()));
      if (fresh.version() == timestamp->version()) {
        // The same version again is the normal case of nothing new; the
        // trusted copy stays, and its expiry still counts.
        check_not_expired(*timestamp);
        fetched.download->accept();
        return;
      }
      const std::int64_t trusted_snapshot = snapshot_meta_of(*timestamp).version;
      if (fresh_meta.version < trusted_snapshot)
        refuse("timestamp lists snapshot version " + std::to_string(fresh_meta.version) + " below the trusted " +
               std::to_string(trusted_snapshot));
    }
    check_not_expired(fresh);
    store(dir / kTimestampFile, fetched.bytes);
    timestamp = std::move(fresh);
    fetched.download->accept();
  }

  // Like python-tuf: a cached snapshot that verifies becomes the trusted one
  // for rollback checks even when it is not the final one, and is reused
  // without a download when it is the version the timestamp names.
  void load_snapshot(const std::filesystem::path& dir) {
    const MetaInfo meta = snapshot_meta_of(*timestamp);
    // The cached snapshot is read under the general bound, not the new
    // length: it guards against rollback whatever size it has.
    if (const auto cached = read_cached(dir / kSnapshotFile, settings.snapshot_max_length)) {
      try {
        Metadata md = verified(*cached, "snapshot", root);
        meta_of_snapshot(md);
        snapshot = std::move(md);
      } catch (const MalformedInput&) {
      } catch (const RepositoryError&) {
      }
      if (snapshot && snapshot->version() == meta.version && !snapshot->is_expired(now())) return;
    }

    Fetched fetched = fetch_listed("snapshot", meta.length.value_or(settings.snapshot_max_length), meta.version);
    check_length_and_hashes(fetched.bytes, meta, "snapshot version " + std::to_string(meta.version));
    Metadata fresh = verified(fetched.bytes, "snapshot", root);
    const auto fresh_meta = meta_of_snapshot(fresh);
    if (snapshot) {
      for (const auto& [name, info] : meta_of_snapshot(*snapshot)) {
        const auto found = fresh_meta.find(name);
        if (found == fresh_meta.end()) refuse(describe(fresh) + " no longer lists " + name);
        if (found->second.version < info.version)
          refuse(describe(fresh) + " lists " + name + " version " + std::to_string(found->second.version) +
                 " below the trusted " + std::to_string(info.version));
      }
    }
    check_not_expired(fresh);
    if (fresh.version() != meta.version)
      refuse("expected snapshot version " + std::to_string(meta.version) + ", got " + std::to_string(fresh.version()));
    store(dir / kSnapshotFile, fetched.bytes);
    snapshot = std::move(fresh);
    fetched.download->accept();
  }

  Metadata verified_targets(std::string_view bytes, const MetaInfo& meta) const {
    check_length_and_hashes(bytes, meta, "targets version " + std::to_string(meta.version));
    Metadata md = verified(bytes, "targets", root);
    if (md.version() != meta.version)
      refuse("expected targets version " + std::to_string(meta.version) + ", got " + std::to_string(md.version()));
    check_not_expired(md);
    // The role lists every target; its canonical text, as large again, has
    // served its purpose.
    md.forget_canonical_signed();
    return md;
  }

  void load_targets(const std::filesystem::path& dir) {
    const auto listed = meta_of_snapshot(*snapshot);
    const auto found = listed.find(kTargetsFile);
    if (found == listed.end()) refuse(describe(*snapshot) + " does not list targets.json");
    const MetaInfo& meta = found->second;
    const std::uint64_t bound = meta.length.value_or(settings.targets_max_length);

    if (const auto cached = read_cached(dir / kTargetsFile, bound)) {
      try {
        targets = verified_targets(*cached, meta);
        target_index = TargetIndex(*targets);
        return;
      } catch (const MalformedInput&) {
      } catch (const RepositoryError&) {
      }
    }

    Fetched fetched = fetch_listed("targets", bound, meta.version);
    targets = verified_targets(fetched.bytes, meta);
    // Built before anything is stored: a malformed entry refuses the role.
    // A failed refresh leaves `refreshed` false, so nothing reads `targets`.
    target_index = TargetIndex(*targets);
    store(dir / kTargetsFile, fetched.bytes);
    fetched.download->accept();
  }
};

Updater::Updater(std::filesystem::path metadata_dir, std::string metadata_base_url, std::filesystem::path target_dir,
                 std::string target_base_url, std::shared_ptr<Fetcher> fetcher, std::string_view bootstrap_root,
                 UpdaterSettings settings)
    : metadata_dir_(std::move(metadata_dir)), state_(std::make_unique<State>()) {
  State& s = *state_;
  s.metadata_base_url = with_trailing_slash(std::move(metadata_base_url));
  s.target_dir = std::move(target_dir);
  s.target_base_url = with_trailing_slash(std::move(target_base_url));
  s.fetcher = fetcher ? std::move(fetcher) : std::make_shared<HttpsFetcher>(settings.https);
  s.settings = std::move(settings);
  s.root = verified(bootstrap_root, "root", Metadata::parse(bootstrap_root));
  s.root_bytes = std::string(bootstrap_root);
}

Updater::~Updater() = default;

const Metadata& Updater::trusted_root() const { return state_->root; }

void Updater::on_root_trusted() { store(metadata_dir_ / "root.json", state_->root_bytes); }

void Updater::refresh() {
  State& s = *state_;
  s.refreshed = false;
  s.timestamp.reset();
  s.snapshot.reset();
  s.target_index = TargetIndex();
  s.targets.reset();

  const std::filesystem::path history = metadata_dir_ / "root_history";
  std::filesystem::create_directories(history);
  const auto history_file = [&](std::int64_t version) { return history / (std::to_string(version) + ".root.json"); };
  if (read_cached(history_file(s.root.version()), s.settings.root_max_length) != s.root_bytes)
    store(history_file(s.root.version()), s.root_bytes);

  // Versions trusted by earlier refreshes come from the client's own history
  // first, each checked exactly as a download: a server that withholds a
  // version the client already trusted must not send it back to an older
  // root. A history file that fails its checks is passed over, and the
  // network is asked for that version instead.
  for (;;) {
    const std::int64_t next = s.root.version() + 1;
    const auto cached = read_cached(history_file(next), s.settings.root_max_length);
    if (!cached) break;
    try {
      s.root = s.next_root(*cached, next);
    } catch (const MalformedInput&) {
      break;
    } catch (const RepositoryError&) {
      break;
    }
    s.root_bytes = *cached;
  }
  on_root_trusted();

  // Cached timestamp and snapshot files stay, whatever keys the new roots
  // name: each is read back under the final root, and one that no longer
  // verifies (its keys were rotated, as owners do to recover from a
  // fast-forward attack) is ignored. Deleting them instead would drop
  // rollback protection for every refresh that walks a rotation.
  for (std::uint32_t i = 0; i < s.settings.max_root_rotations; ++i) {
    const std::int64_t next = s.root.version() + 1;
    State::Fetched fetched;
    try {
      fetched = s.fetch_metadata("root", s.settings.root_max_length, next);
    } catch (const DownloadHttpError& e) {
      if (e.status() == 403 || e.status() == 404) break;
      throw;
    }
    s.root = s.next_root(fetched.bytes, next);
    s.root_bytes = std::move(fetched.bytes);
    store(history_file(next), s.root_bytes);
    on_root_trusted();
    fetched.download->accept();
  }
  // Intermediate roots may have expired; the one in force may not.
  s.check_not_expired(s.root);

  s.load_timestamp(metadata_dir_);
  s.load_snapshot(metadata_dir_);
  s.load_targets(metadata_dir_);
  s.refreshed = true;
}

std::optional<TargetInfo> Updater::get_targetinfo(std::string_view target_path) const {
  if (!state_->refreshed) throw std::logic_error("get_targetinfo needs a completed refresh");
  return state_->target_index.find(target_path);
}

namespace {

// Returns the local name of a target: its whole path percent-encoded, so that
// no target can name a file outside the target directory.
// A target without digests could only be checked by its length.
void require_hashes(const TargetInfo& info) {
  if (info.hashes.empty()) refuse("target \"" + info.path + "\" lists no hashes");
}

std::filesystem::path local_target_path(const std::filesystem::path& target_dir, const TargetInfo& info,
                                        const std::optional<std::filesystem::path>& destination) {
  if (destination) return *destination;
  const std::string name = encode_name(info.path);
  if (name.empty() || name == "." || name == "..") refuse("target \"" + info.path + "\" has no safe local name");
  return target_dir / name;
}

}  // namespace

std::optional<std::filesystem::path> Updater::find_cached_target(
    const TargetInfo& info, const std::optional<std::filesystem::path>& destination) const {
  try {
    require_hashes(info);
    const std::filesystem::path path = local_target_path(state_->target_dir, info, destination);
    const platform::EntryStatus status = platform::entry_status(path);
    if (!status.exists || !status.is_regular) return std::nullopt;
    HashCheck check(info.hashes, "cached target " + info.path);
    platform::InputFile file(path);
    std::vector<std::byte> buffer(kChunk);
    std::uint64_t total = 0;
    while (const std::size_t n = file.read(buffer)) {
      total += n;
      if (total > info.length) return std::nullopt;
      check.update(std::string_view(reinterpret_cast<const char*>(buffer.data()), n));
    }
    if (total != info.length) return std::nullopt;
    check.finish();
    return path;
  } catch (const RepositoryError&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::filesystem::path Updater::download_target(const TargetInfo& info,
                                               const std::optional<std::filesystem::path>& destination) {
  State& s = *state_;
  require_hashes(info);
  const std::filesystem::path path = local_target_path(s.target_dir, info, destination);
  HashCheck check(info.hashes, "target " + info.path);

  std::string remote = info.path;
  if (s.root.consistent_snapshot()) {
    // python-tuf names the file by its first listed digest; ours by SHA-256
    // whenever it is listed, which is what our repositories publish.
    const std::string* digest = info.hash("sha256");
    if (digest == nullptr) digest = &info.hashes.front().second;
    const std::size_t slash = remote.rfind('/');
    remote = slash == std::string::npos ? *digest + "." + remote
                                        : remote.substr(0, slash + 1) + *digest + "." + remote.substr(slash + 1);
  }
  const std::string url = s.target_base_url + platform::percent_encode_path(remote);

  // A name percent-encoding never produces, so it cannot be another target.
  std::filesystem::path temporary = path;
  temporary += "%part";
  try {
    const std::unique_ptr<Download> download = s.fetcher->download_file(url, info.length);
    {
      platform::AtomicFile file(temporary);
      std::vector<std::byte> buffer(kChunk);
      std::uint64_t total = 0;
      for (;;) {
        const std::uint64_t room = info.length - total;
        const std::size_t want = room < kChunk ? static_cast<std::size_t>(room) + 1 : kChunk;
        const std::size_t n = download->read(std::span(buffer.data(), want));
        if (n == 0) break;
        if (n > room)
          refuse("endless data: target " + info.path + " is longer than " + std::to_string(info.length) + " bytes");
        const std::string_view piece(reinterpret_cast<const char*>(buffer.data()), n);
        check.update(piece);
        file.write(piece);
        total += n;
      }
      if (total != info.length)
        refuse("target " + info.path + " is " + std::to_string(total) + " bytes, not the " +
               std::to_string(info.length) + " listed");
      check.finish();
      file.commit_as(path);
    }
    download->accept();
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
  return path;
}

}  // namespace beta::tuf
