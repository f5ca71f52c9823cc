/*
 * Builds a signed TUF repository in memory, keeps its keys and roots on disk between runs, and
 * plays the server for a client under test. Each role's setup supplies keys, threshold, expiry and
 * version, and each signing call raises that version and stores the finished document. A snapshot
 * describes the current targets document and a timestamp the current snapshot, so they have to be
 * signed in that order. Publishing writes what has been signed under a document root, from which
 * the directory fetcher answers requests while recording them for the test.
 */
#include "support/repo_builder.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "beta_publish/repository.h"
#include "platform/atomic_file.h"
#include "platform/https_client.h"
#include "platform/sha256.h"
#include "support/private_file.h"

namespace beta::test {
namespace {

// This order is also the order in which a signed root lists its roles and first meets their keys.
constexpr std::array<std::string_view, 4> kRoles = {"root", "timestamp", "snapshot", "targets"};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("repo_builder: " + what); }

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// Turns each escape into one byte in a single pass: "%41" gives "A", and "%2541" gives "%41", not
// "A". A percent sign with fewer than two characters after it is kept as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

// The PEM text is parsed twice: by OpenSSL for the key handle, and by the platform's signing key
// for the key's kind.
RepoKey RepoKey::load(const std::filesystem::path& pem_file) {
  std::ifstream in(pem_file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  if (!in && !in.eof()) fail("cannot read " + pem_file.string());
  // The memory BIO reads `text` in place without copying it, so `text` has to outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (raw == nullptr) fail(pem_file.string() + " holds no readable private key");
  std::shared_ptr<EVP_PKEY> pkey(raw, EVP_PKEY_free);
  const platform::SigningKey signer = platform::SigningKey::from_plain_pem(text, pem_file.string());
  return RepoKey(signer.kind(), pkey);
}

void RepoKey::save(const std::filesystem::path& pem_file) const {
  if (pem_file.has_parent_path()) std::filesystem::create_directories(pem_file.parent_path());
  test::write_private_atomically(pem_file, signer().plain_pem());
}

json::Value RepoKey::signature(const json::Value& signed_value) const {
  return signature_entry(*this, signed_value);
}

// Gives each role a key of its own and thereby creates the four map entries that role() looks up.
RepoBuilder::RepoBuilder(KeyKind kind) {
  for (const std::string_view name : kRoles) roles_[std::string(name)].keys.push_back(RepoKey(kind));
}

// Looks the name up without inserting, so a misspelt role throws instead of quietly becoming a
// fifth one. The reference lets a test change the setup in place before it signs.
RoleSetup& RepoBuilder::role(std::string_view name) {
  const auto found = roles_.find(name);
  if (found == roles_.end()) throw std::invalid_argument("no top-level role \"" + std::string(name) + "\"");
  return found->second;
}

// The cast is harmless because the other overload only searches the map and changes nothing.
const RoleSetup& RepoBuilder::role(std::string_view name) const { return const_cast<RepoBuilder*>(this)->role(name); }

void RepoBuilder::add_target(const std::string& path, std::string bytes) { targets_[path] = std::move(bytes); }

// An unknown path is ignored. Bytes that sign_targets has already recorded stay in
// published_targets_, so publish() still writes them for the older targets versions.
void RepoBuilder::remove_target(std::string_view path) {
  if (const auto found = targets_.find(path); found != targets_.end()) targets_.erase(found);
}

// The result is relative to the document root. With consistent snapshots the name depends on the
// content's hash, so changed bytes get a new file name.
std::string RepoBuilder::target_file(std::string_view target_path) const {
  const auto found = targets_.find(target_path);
  if (found == targets_.end()) throw std::invalid_argument("no target \"" + std::string(target_path) + "\"");
  if (consistent_snapshot) return publish::consistent_target_file(target_path, platform::sha256_hex(found->second));
  return "targets/" + std::string(target_path);
}

// The order of the two hooks matters. edit_signed runs before signing, so its changes are covered
// by valid signatures; edit_signatures runs afterwards, so it can drop or spoil signatures that
// were already made. Signers named in the setup replace the default ones entirely rather than
// adding to them.
std::string RepoBuilder::sign(std::string_view role_name, json::Value signed_value,
                              std::vector<RepoKey> default_signers) {
  const RoleSetup& setup = role(role_name);
  if (setup.edit_signed) setup.edit_signed(signed_value);
  json::Array signatures;
  for (const RepoKey& key : setup.signers.empty() ? default_signers : setup.signers)
    signatures.push_back(key.signature(signed_value));
  if (setup.edit_signatures) setup.edit_signatures(signatures, signed_value);
  return metadata_document(signed_value, std::move(signatures));
}

const std::string& RepoBuilder::sign_root() {
  RoleSetup& root_setup = role("root");
  RootContent content;
  content.version = root_version() + 1;
  root_setup.version = content.version;
  content.expires = root_setup.expires;
  content.consistent_snapshot = consistent_snapshot;
  for (const std::string_view name : kRoles) {
    const RoleSetup& setup = role(name);
    RootRole listed{{}, setup.threshold};
    for (const RepoKey& key : setup.keys) {
      // A key shared by several roles is listed once under keys, while its id appears in each role
      // that uses it. With one recovery key for the root and one operational key for the other
      // three roles, the root lists two keys and four roles.
      bool known = false;
      for (const auto& entry : content.keys) known = known || entry.first == key.keyid();
      if (!known) content.keys.emplace_back(key.keyid(), key.public_key());
      listed.keyids.push_back(key.keyid());
    }
    content.roles.emplace_back(std::string(name), std::move(listed));
  }
  if (owner_policy) content.extra.push_back({"x-silvertangent-owner-policy", *owner_policy});

  // A new root must satisfy the old root's root role as well as its own.
  std::vector<RepoKey> signers = last_root_keys_;
  // Starting from the old root's keys, only new ones are added, so no key signs twice. Going from
  // key 1 to key 2 gives signatures by both; with key 1 unchanged there is one. The first root has
  // no predecessor and is signed by its own keys alone.
  for (const RepoKey& key : root_setup.keys) {
    bool listed = false;
    for (const RepoKey& other : signers) listed = listed || other.keyid() == key.keyid();
    if (!listed) signers.push_back(key);
  }
  roots_.push_back(sign("root", root_signed(content), std::move(signers)));
  // Replaced only after signing, because the signer list above needs the previous root's keys.
  last_root_keys_ = root_setup.keys;
  return roots_.back();
}

json::Value RepoBuilder::meta_entry(std::int64_t version, const std::string& bytes) const {
  return publish::meta_entry(version, bytes, meta_lengths, meta_hashes);
}

// Published bytes accumulate from one version to the next. With consistent snapshots the files of
// earlier versions therefore stay available beside the new ones; without them a changed target
// replaces the earlier bytes at the same path.
const std::string& RepoBuilder::sign_targets() {
  RoleSetup& setup = role("targets");
  std::map<std::string, publish::TargetEntry> listed;
  for (const auto& [path, bytes] : targets_) {
    listed[path] = {static_cast<std::uint64_t>(bytes.size()), platform::sha256_hex(bytes)};
    published_targets_[target_file(path)] = bytes;
  }
  json::Value value = publish::targets_signed(++setup.version, setup.expires, listed);
  // The right side is evaluated before the map entry is created, so a throwing hook leaves no
  // empty document behind, although the version has already been raised.
  return targets_documents_[setup.version] = sign("targets", std::move(value), setup.keys);
}

// The targets version comes from the role's setup. If no document was signed under that number,
// for instance because a test set it by hand, the entry carries the version alone, without length
// or hash.
const std::string& RepoBuilder::sign_snapshot() {
  RoleSetup& setup = role("snapshot");
  const std::int64_t targets_version = role("targets").version;
  json::Value value = signed_common("snapshot", ++setup.version, setup.expires);
  const auto found = targets_documents_.find(targets_version);
  value.set("meta", json::Object{{"targets.json", found == targets_documents_.end()
                                                      ? json::Value(json::Object{{"version", targets_version}})
                                                      : meta_entry(targets_version, found->second)}});
  return snapshots_[setup.version] = sign("snapshot", std::move(value), setup.keys);
}

// Only the latest timestamp is kept, since it is published under one unversioned name; snapshots
// and targets are kept by version.
const std::string& RepoBuilder::sign_timestamp() {
  RoleSetup& setup = role("timestamp");
  const std::int64_t snapshot_version = role("snapshot").version;
  json::Value value = signed_common("timestamp", ++setup.version, setup.expires);
  const auto found = snapshots_.find(snapshot_version);
  value.set("meta", json::Object{{"snapshot.json", found == snapshots_.end()
                                                       ? json::Value(json::Object{{"version", snapshot_version}})
                                                       : meta_entry(snapshot_version, found->second)}});
  timestamp_ = sign("timestamp", std::move(value), setup.keys);
  return timestamp_;
}

// Raises all three versions by one even when no target has changed. The root is left alone, so
// changed keys need a sign_root() as well.
void RepoBuilder::release() {
  sign_targets();
  sign_snapshot();
  sign_timestamp();
}

// Takes the root role's present keys to be those of the last adopted root, without parsing the
// documents, so those keys must be set before this is called.
void RepoBuilder::adopt_roots(std::vector<std::string> roots) {
  roots_ = std::move(roots);
  role("root").version = root_version();
  last_root_keys_ = role("root").keys;
}

namespace {

// The name follows from the key id, so a key shared by several roles maps to a single file.
std::string key_file_name(const RepoKey& key) { return "key-" + key.keyid().substr(0, 16) + ".pem"; }

}  // namespace

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) fail("cannot read " + path.string());
  return text;
}

// Stores keys, thresholds, roots and the two repository settings, but no targets and no document
// or version of the other three roles. repository.json is written last, once the files it names
// are in place.
void RepoBuilder::save(const std::filesystem::path& keys_dir) const {
  json::Object roles;
  for (const std::string_view name : kRoles) {
    const RoleSetup& setup = role(name);
    json::Array files;
    for (const RepoKey& key : setup.keys) {
      const std::filesystem::path file = keys_dir / key_file_name(key);
      if (!std::filesystem::exists(file)) key.save(file);
      files.push_back(key_file_name(key));
    }
    roles.push_back({std::string(name), json::Object{{"keys", std::move(files)}, {"threshold", setup.threshold}}});
  }
  for (std::int64_t v = 1; v <= root_version(); ++v)
    write_file_atomically(keys_dir / "roots" / (std::to_string(v) + ".root.json"), root(v));
  json::Value state = json::Object{{"consistent_snapshot", consistent_snapshot},
                                   {"owner_policy", owner_policy ? json::Value(*owner_policy) : json::Value()},
                                   {"roles", std::move(roles)}};
  write_file_atomically(keys_dir / "repository.json", json::dump(state, json::Separators::spaced) + "\n");
}

RepoBuilder RepoBuilder::load(const std::filesystem::path& keys_dir) {
  const json::Value state = json::parse(read_file_bytes(keys_dir / "repository.json"));
  RepoBuilder builder;
  builder.consistent_snapshot = state.at("consistent_snapshot").as_bool();
  if (const json::Value& policy = state.at("owner_policy"); !policy.is_null())
    builder.owner_policy = policy.as_string();
  std::map<std::string, RepoKey> loaded;  // by file, so that a shared key stays one key
  for (const std::string_view name : kRoles) {
    const json::Value& listed = state.at("roles").at(name);
    RoleSetup& setup = builder.role(name);
    // The constructor gave the role a fresh key, which would otherwise be listed beside the stored
    // ones.
    setup.keys.clear();
    for (const json::Value& file : listed.at("keys").as_array()) {
      auto found = loaded.find(file.as_string());
      if (found == loaded.end())
        found = loaded.emplace(file.as_string(), RepoKey::load(keys_dir / file.as_string())).first;
      setup.keys.push_back(found->second);
    }
    const auto threshold = listed.at("threshold").as_int64();
    if (!threshold) fail("threshold of " + std::string(name) + " is not an integer");
    setup.threshold = *threshold;
  }
  std::vector<std::string> roots;
  // Stops at the first missing number, because a root's place in the list gives its version: with
  // files 1, 2 and 4 present, only 1 and 2 are loaded.
  for (int v = 1;; ++v) {
    const std::filesystem::path file = keys_dir / "roots" / (std::to_string(v) + ".root.json");
    if (!std::filesystem::exists(file)) break;
    roots.push_back(read_file_bytes(file));
  }
  // The expiry is not in repository.json, so it is taken from the newest root; without any root
  // the default stays.
  if (!roots.empty()) builder.role("root").expires = json::parse(roots.back()).at("signed").at("expires").as_string();
  // Has to follow the key loop, since it copies the root role's keys as the signers the next root
  // needs from its predecessor.
  builder.adopt_roots(std::move(roots));
  return builder;
}

// Versions count from 1, so version 3 is at index 2. The reference points into a vector, and a
// later sign_root() or adopt_roots() can invalidate it.
const std::string& RepoBuilder::root(std::int64_t version) const {
  if (version < 1 || version > root_version()) throw std::out_of_range("no root version " + std::to_string(version));
  return roots_[static_cast<std::size_t>(version - 1)];
}

// Returns the document for the role's current version, so raising a version by hand without
// signing makes this throw. The timestamp is returned as it stands, empty if none was signed.
const std::string& RepoBuilder::document(std::string_view role_name) const {
  if (role_name == "timestamp") return timestamp_;
  if (role_name != "snapshot" && role_name != "targets") throw std::invalid_argument("no document for a root");
  const auto& documents = role_name == "snapshot" ? snapshots_ : targets_documents_;
  const auto found = documents.find(role(role_name).version);
  if (found == documents.end()) throw std::out_of_range("no signed " + std::string(role_name));
  return found->second;
}

// Writes each file before the metadata that refers to it, with the timestamp last, so a client
// reading meanwhile is not pointed to a file still to be written. Files already in the directory
// are not removed.
void RepoBuilder::publish(const std::filesystem::path& docroot) const {
  for (const auto& [file, bytes] : published_targets_) write_file_atomically(docroot / file, bytes);
  const std::filesystem::path metadata = docroot / "metadata";
  for (std::size_t i = 0; i < roots_.size(); ++i)
    write_file_atomically(metadata / (std::to_string(i + 1) + ".root.json"), roots_[i]);
  for (const auto& [version, bytes] : targets_documents_)
    write_file_atomically(metadata / (std::to_string(version) + ".targets.json"), bytes);
  for (const auto& [version, bytes] : snapshots_)
    write_file_atomically(metadata / (std::to_string(version) + ".snapshot.json"), bytes);
  // Without consistent snapshots a TUF client asks for these two by their unversioned names, which
  // must hold the current versions.
  if (!consistent_snapshot) {
    if (!targets_documents_.empty()) write_file_atomically(metadata / "targets.json", document("targets"));
    if (!snapshots_.empty()) write_file_atomically(metadata / "snapshot.json", document("snapshot"));
  }
  if (!timestamp_.empty()) write_file_atomically(metadata / "timestamp.json", timestamp_);
}

// The temporary lies beside its target, as in root.json.tmp for root.json, so two simultaneous
// writers of one path would share it.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  platform::AtomicFile file(temporary);
  file.write(bytes);
  file.commit_as(path);
}

namespace {

// Holds a reference to its fetcher and updates the fetcher's records, so the fetcher must outlive
// each download it hands out.
class FileDownload final : public tuf::Download {
 public:
  FileDownload(const std::filesystem::path& path, DirectoryFetcher& owner, std::string request)
      : in_(path, std::ios::binary), owner_(owner), request_(std::move(request)) {}

  std::size_t read(std::span<std::byte> buffer) override {
    // A short read sets the stream's fail state, but gcount still gives the bytes obtained. A file
    // of 10 bytes read through a buffer of 4 yields 4, 4, 2 and then 0, which marks the end.
    in_.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in_.gcount());
    owner_.bytes_read[request_] += n;
    return n;
  }

  void accept() override {
    // Recorded before the callback runs, so the callback already finds this request in the list.
    owner_.accepted.push_back(request_);
    if (owner_.on_accept) owner_.on_accept(request_);
  }

 private:
  std::ifstream in_;
  DirectoryFetcher& owner_;
  std::string request_;
};

}  // namespace

DirectoryFetcher::DirectoryFetcher(std::filesystem::path docroot, std::string base_url)
    : docroot_(std::move(docroot)), base_url_(std::move(base_url)) {}

// The request is the URL after the base, still percent-encoded, and it is the key in every record
// here. The length argument is ignored, so no limit is enforced on this side.
std::unique_ptr<tuf::Download> DirectoryFetcher::download_file(const std::string& url, std::uint64_t) {
  if (url.compare(0, base_url_.size(), base_url_) != 0) throw tuf::DownloadHttpError("not served here: " + url, 404);
  std::string request = url.substr(base_url_.size());
  // Logged before any failure below, so refused and missing files count as requests too; a URL
  // outside the base does not.
  requests.push_back(request);
  if (const auto status = statuses.find(request); status != statuses.end())
    throw tuf::DownloadHttpError("HTTP " + std::to_string(status->second) + " for " + url, status->second);
  const std::filesystem::path path = docroot_ / percent_decode(request);
  if (!std::filesystem::is_regular_file(path)) throw tuf::DownloadHttpError("HTTP 404 for " + url, 404);
  // Starts again from zero on each download, so the count covers the latest one and is present
  // even if nothing is read.
  bytes_read[request] = 0;
  return std::make_unique<FileDownload>(path, *this, std::move(request));
}

}  // namespace beta::test
