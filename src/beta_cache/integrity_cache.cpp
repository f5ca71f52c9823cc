#include "beta_cache/integrity_cache.h"

#include <array>
#include <chrono>
#include <span>
#include <system_error>
#include <utility>

#include "beta_cache/protect.h"
#include "beta_guard/path_rules.h"
#include "beta_install/workspace.h"
#include "platform/atomic_file.h"
#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/file_identity.h"
#include "platform/file_io.h"
#include "platform/sha256.h"
#include "platform/unicode.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCacheName = "integrity.dat";
constexpr const char* kCacheFile = ".launcher/integrity.dat";
constexpr const char* kCacheTemporary = ".launcher/integrity.new";

// Files whose every byte can run as code are hashed on every pass, so that not
// even a forged cache entry can let a changed one through.
constexpr std::array<std::string_view, 9> kCodeSuffixes = {".fx",  ".asi", ".dll", ".exe", ".flt",
                                                           ".fxh", ".nsb", ".nsf", ".hlsl"};


bool has_code_suffix(const fs::path& path) {
  const std::string name = platform::utf8_of(path.filename());
  // A name that is not text cannot be classified, and hashing is never wrong.
  if (!unicode::is_valid(name)) return true;
  const std::string suffix = path_suffix(name);
  for (const std::string_view code : kCodeSuffixes)
    if (suffix == code) return true;
  return false;
}

std::uint64_t row_size(const ManifestRow& row) {
  const std::optional<std::int64_t> size = row.at("Size").as_int64();
  if (!size || *size < 0) throw MalformedInput("Manifest row Size is not a byte count");
  return static_cast<std::uint64_t>(*size);
}

// A missing `verified` counts as 0, which is older than any entry can be.
double verified_time(const json::Value& entry) {
  const json::Value* verified = entry.find("verified");
  if (verified == nullptr) return 0.0;
  if (verified->is_double()) return verified->as_double();
  if (verified->is_integer()) {
    if (const std::optional<std::int64_t> seconds = verified->as_int64()) return static_cast<double>(*seconds);
  }
  throw MalformedInput("Integrity cache entry has no valid verified time");
}

// Returns the whole file, or absent when it is larger than the cache may be:
// the size is tested before anything is read, and again as the bytes arrive in
// case the file grows meanwhile.
std::optional<std::string> read_bounded(const fs::path& path) {
  // Opened inside the held workspace, never through a link and never waiting
  // on a FIFO planted in the cache's place.
  platform::InputFile file(platform::Directory::open(path.parent_path()), path.filename());
  if (file.size() > kMaxIntegrityFile) return std::nullopt;
  return platform::read_rest(file, kMaxIntegrityFile);
}

void discard_temporary(const fs::path& temporary) {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(temporary, ec))) fs::remove(temporary, ec);
}

}  // namespace

std::string root_identity(std::string_view root) {
  std::string text = unicode::lossy_utf8(root);
  for (char& c : text)
    if (c == '/') c = '\\';
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return unicode::to_upper(text);
}

double unix_time_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

IntegrityCache::IntegrityCache(const fs::path& root, bool force, CacheSeams seams)
    : root_(absolute_lexical(root)),
      path_(safe_local(root_, kCacheFile)),
      identity_(root_identity(platform::utf8_of(root_))),
      force_(force),
      seams_(std::move(seams)) {
  load();
}

void IntegrityCache::load() {
  json::Value document;
  try {
    const std::optional<std::string> sealed = read_bounded(path_);
    if (!sealed) return;
    document = json::parse(protect_file(*sealed, true, seams_.sealer, root_, kCacheName));
  } catch (const std::system_error&) {
    return;  // missing, unreadable or unsealable: start empty
  } catch (const MalformedInput&) {
    return;
  }
  const json::Value* schema = document.find("schema");
  const json::Value* root = document.find("root");
  json::Value* entries = document.find("entries");
  if (schema == nullptr || root == nullptr || entries == nullptr) return;
  if (!(*schema == json::Value(1)) || !(*root == json::Value(identity_))) return;

  if (!entries->is_object()) {
    odd_entries_ = std::move(*entries);
    return;
  }
  for (json::Member& member : entries->as_object()) {
    index_.emplace(member.key, slots_.size());
    slots_.push_back(Slot{std::move(member.key), std::move(member.value)});
  }
}

const json::Value* IntegrityCache::find(const std::string& key) const {
  if (odd_entries_) throw MalformedInput("Integrity cache entries are not an object");
  const auto at = index_.find(key);
  return at == index_.end() ? nullptr : &slots_[at->second].entry;
}

void IntegrityCache::store(const std::string& key, json::Value entry) {
  const auto at = index_.find(key);
  if (at != index_.end()) {
    slots_[at->second].entry = std::move(entry);
    return;
  }
  index_.emplace(key, slots_.size());
  slots_.push_back(Slot{key, std::move(entry)});
}

void IntegrityCache::remove(const std::string& key) {
  const auto at = index_.find(key);
  if (at == index_.end()) return;
  Slot& slot = slots_[at->second];
  slot.removed = true;
  slot.entry = json::Value();
  index_.erase(at);
}

bool IntegrityCache::accepts(const PendingCheck& check) const {
  const json::Value* prior = check.prior_;
  if (force_ || has_code_suffix(check.path_) || !check.before_ || prior == nullptr || !prior->is_object()) return false;
  const json::Value* stamp = prior->find("stamp");
  if (stamp == nullptr || !(*stamp == stamp_json(*check.before_))) return false;
  const json::Value* sha = prior->find("sha");
  if (sha == nullptr || !(*sha == json::Value(*check.signed_sha_))) return false;
  // An entry dated in the future is as untrustworthy as an old one: the clock
  // that wrote it cannot be believed.
  const double age = check.now_ - verified_time(*prior);
  return age >= 0.0 && age < kMaxEntryAge;
}

FileCheck IntegrityCache::matches(const fs::path& path, const ManifestRow& row) {
  PendingCheck check = begin(path, path_key(row.at("Path").as_string()), row);
  if (!scratch_) scratch_ = std::make_unique<HashScratch>();
  examine(check, *scratch_);
  return finish(std::move(check));
}

PendingCheck IntegrityCache::begin(fs::path path, std::string key, const ManifestRow& row) {
  ++checked_;
  PendingCheck check;
  check.size_ = row_size(row);
  check.path_ = std::move(path);
  check.key_ = std::move(key);
  check.signed_sha_ = &row.at("Sha256").as_string();
  // Entries of an odd shape fail the check where its entry is first needed,
  // after the size test, as matches has always done.
  check.odd_entries_ = odd_entries_.has_value();
  if (!check.odd_entries_) check.prior_ = find(check.key_);
  return check;
}

void IntegrityCache::examine(PendingCheck& check, HashScratch& scratch) const {
  if (platform::regular_file_size(check.path_) != check.size_) {
    check.decided_ = FileCheck{};
    return;
  }
  LockedRead file = locked_read(check.path_);
  check.before_ = seams_.stamp_of(file);
  if (check.odd_entries_) throw MalformedInput("Integrity cache entries are not an object");
  check.now_ = seams_.now();
  if (accepts(check)) {
    check.decided_ = FileCheck{.equal = true, .from_cache = true};
    return;
  }
  check.digest_ = seams_.digest(file, scratch);
  // Two equal stamps around the read prove that the bytes hashed are the bytes
  // the stamp names; otherwise the file was changing and is not remembered.
  check.after_ = seams_.stamp_of(file);
}

FileCheck IntegrityCache::finish(PendingCheck&& check) {
  if (check.decided_) {
    if (check.decided_->from_cache) ++hits_;
    return *check.decided_;
  }
  hashed_bytes_ += check.size_;
  const std::string digest = platform::to_hex(check.digest_);
  if (digest != *check.signed_sha_) {
    remove(check.key_);
    return {.hashed_bytes = check.size_};
  }
  if (check.before_ && check.before_ == check.after_) {
    store(check.key_, json::Object{{"stamp", stamp_json(*check.before_)}, {"sha", digest}, {"verified", check.now_}});
  }
  return {.equal = true, .hashed_bytes = check.size_};
}

std::string IntegrityCache::plaintext() const {
  json::Object entries;
  if (!odd_entries_) {
    entries.reserve(index_.size());
    for (const Slot& slot : slots_)
      if (!slot.removed) entries.push_back({slot.key, slot.entry});
  }
  const json::Value document = json::Object{
      {"schema", 1},
      {"root", identity_},
      {"entries", odd_entries_ ? *odd_entries_ : json::Value(std::move(entries))},
  };
  return json::dump(document, json::Separators::compact);
}

void IntegrityCache::save() const {
  workspace(root_);
  const fs::path target = safe_local(root_, kCacheFile);
  const fs::path temporary = safe_local(root_, kCacheTemporary);
  try {
    // Sealed before the temporary is opened, so a refusal to seal writes nothing.
    const std::string sealed = protect_file(plaintext(), false, seams_.sealer, root_, kCacheName);
    platform::AtomicFile file(temporary);
    file.write(sealed);
    file.commit_as(target);
  } catch (const std::system_error&) {
    // The cache only ever saves work: losing this save costs the next pass
    // some hashing and nothing else, so it must not end the pass.
    discard_temporary(temporary);
  }
}

}  // namespace beta
