/*
 * Proposes, signs, checks and publishes the metadata and target files of a repository on disk. A
 * proposal is built from what is already served and carries no signatures; add_signature adds
 * them, and the publish functions verify the result against the root, compare it with the files it
 * lists, and only then write it. This fixes the order: root first, then targets, then the snapshot
 * that lists them, then the timestamp that lists the snapshot. Versions are read from the docroot
 * on each call, so callers that write should hold lock_repository across the whole sequence of
 * reading, checking and writing.
 */
#include "beta_publish/repository.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "beta_guard/manifest.h"
#include "beta_guard/trust_policy.h"
#include "beta_publish/release_document.h"
#include "platform/atomic_file.h"
#include "platform/file_io.h"
#include "platform/sha256.h"
#include "platform/utf8_path.h"

namespace beta::publish {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string role_file(std::string_view role, std::int64_t version) {
  return std::to_string(version) + "." + std::string(role) + ".json";
}

// Writes `bytes` as `target` through a uniquely named temporary beside it,
// which a failed write removes. With `never_replace`, an existing `target`
// stays and the write throws a system error with EEXIST.
void write_atomically(const fs::path& target, std::string_view bytes, bool never_replace = false) {
  fs::create_directories(target.parent_path());
  platform::AtomicFile file = platform::AtomicFile::create_unique(target.parent_path(), ".publish-", ".tmp");
  file.write(bytes);
  if (never_replace)
    file.commit_new(target);
  else
    file.commit_as(target);
}

// Copies in pieces of 1 MiB, so that a large file is not held in memory whole. The target gets its
// name only after the source was read to its end.
void copy_atomically(const fs::path& source, const fs::path& target) {
  fs::create_directories(target.parent_path());
  platform::AtomicFile file = platform::AtomicFile::create_unique(target.parent_path(), ".publish-", ".tmp");
  std::ifstream in(source, std::ios::binary);
  if (!in) fail("cannot read " + platform::utf8_of(source));
  std::string buffer(1 << 20, '\0');
  // The last read usually comes up short and sets the fail bit, yet gcount still tells how much
  // arrived, so the write comes before the stream is tested again. A source of 2.5 MiB gives
  // pieces of 1, 1 and 0.5 MiB.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    file.write(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Only bad() marks a real read error here; the fail bit is also set by a normal end of file.
  if (in.bad()) fail("cannot read " + platform::utf8_of(source));
  file.commit_as(target);
}

// Refuses a target path that would name a file outside targets/: empty,
// absolute, or with an empty, "." or ".." segment.
void require_plain_target_path(const std::string& path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        std::string_view(path).substr(start, slash == std::string::npos ? path.npos : slash - start);
    // A leading slash gives an empty first part and a trailing one an empty last part, so the
    // empty test covers both. "client/../x" is refused at its second part. A NUL would end the
    // name early wherever the path is passed on as a C string.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != part.npos)
      fail("target path \"" + path + "\" is not a plain relative path");
    if (slash == std::string::npos) return;
    start = slash + 1;
  }
}

void refuse_expired(const tuf::Metadata& meta) {
  if (meta.is_expired(std::chrono::system_clock::now()))
    fail(meta.type() + " version " + std::to_string(meta.version()) + " expired at " + meta.expires());
}

// Accepts the direct successor only, so neither a repeated version nor a gap gets through. With
// version 4 served only 5 passes, and a role not published yet counts as 0, so it starts at 1.
void require_next(const ServedRepository& repo, const tuf::Metadata& meta) {
  const std::int64_t last = repo.last_version(meta.type());
  if (meta.version() != last + 1)
    fail(meta.type() + " version " + std::to_string(meta.version()) + " is not the next one (" + std::to_string(last) +
         " is published)");
}

// Checks that the meta entry `entry` of a document describes `bytes`.
void require_listed(const json::Value& entry, std::string_view bytes, const std::string& what) {
  // A meta entry may leave out length or hashes, and what is absent is not compared; hashes
  // without a sha256 are refused. A length that is not an integer gives no value and so equals no
  // size.
  if (const json::Value* length = entry.find("length");
      length != nullptr && length->as_int64() != static_cast<std::int64_t>(bytes.size()))
    fail(what + " is listed with another length than the one served");
  if (const json::Value* hashes = entry.find("hashes"); hashes != nullptr) {
    const json::Value* sha = hashes->find("sha256");
    if (sha == nullptr || sha->as_string() != platform::sha256_hex(bytes))
      fail(what + " is listed with another SHA-256 than the one served");
  }
}

// Rethrows the exception being handled, with who signed and who is missing
// added when `document` lacks the threshold one of `authorities` (in the
// order the client checks them) sets for `role`.
[[noreturn]] void rethrow_naming_signers(const std::vector<const tuf::Metadata*>& authorities, std::string_view role,
                                         std::string_view document, const KeyOrigins& origins) {
  // This has to run inside a catch block: the bare throw raises the exception in flight again so
  // that its type can be examined, and with none in flight the program would terminate. Anything
  // but a RepositoryError passes straight through.
  try {
    throw;
  } catch (const tuf::RepositoryError& e) {
    const tuf::Metadata meta = tuf::Metadata::parse(document);
    // The first authority whose threshold is not met supplies the report. When none falls short,
    // the refusal had another cause and goes on unchanged.
    for (const tuf::Metadata* authority : authorities)
      if (auto report = signers_report(*authority, role, meta, origins))
        throw tuf::RepositoryError(std::string(e.what()) + "\n" + *report);
    throw;
  }
}

}  // namespace

// Returns a text naming which of the role's keys signed the document and which are still needed,
// or nothing when the threshold is met or the authority has no such role. Each signature is
// verified, so one that is present but does not verify leaves its key among the missing.
std::optional<std::string> signers_report(const tuf::Metadata& authority, std::string_view role,
                                          const tuf::Metadata& document, const KeyOrigins& origins) {
  const tuf::Role* listed = authority.find_role(role);
  if (listed == nullptr) return std::nullopt;
  std::vector<std::string> keyids = listed->keyids;
  // A key id listed twice must count once towards the threshold; unique removes only neighbouring
  // duplicates, hence the sort.
  std::sort(keyids.begin(), keyids.end());
  keyids.erase(std::unique(keyids.begin(), keyids.end()), keyids.end());
  const auto named = [&](const std::string& keyid) {
    const auto origin = origins.find(keyid);
    return "\n    " + keyid + (origin == origins.end() ? "" : " (" + origin->second + ")");
  };
  std::string signers, missing;
  std::int64_t valid = 0;
  for (const std::string& keyid : keyids) {
    const tuf::Key* key = authority.find_key(keyid);
    const auto& signatures = document.signatures();
    const auto sig =
        std::find_if(signatures.begin(), signatures.end(), [&](const tuf::Signature& s) { return s.keyid == keyid; });
    const bool valid_here =
        key != nullptr && sig != signatures.end() && tuf::verify_signature(*key, sig->sig, document.canonical_signed());
    (valid_here ? signers : missing) += named(keyid);
    valid += valid_here ? 1 : 0;
  }
  if (valid >= listed->threshold) return std::nullopt;
  const std::string where = authority.type() + " version " + std::to_string(authority.version());
  // With a threshold of 2 and one valid signature from two keys, the text names the signer and
  // asks for 1 more of the other key.
  return "  role " + std::string(role) + " of " + where + " needs " + std::to_string(listed->threshold) +
         " signatures; signed by:" + (signers.empty() ? " none" : signers) + "\n  still needed, " +
         std::to_string(listed->threshold - valid) + " more of:" + missing;
}

ServedRepository::ServedRepository(fs::path docroot) : docroot_(std::move(docroot)) {}

// Returns the highest served version of the role, or 0 when there is none, so that adding 1 gives
// the next version in both cases. The timestamp has no version in its file name and must be
// parsed; the other roles are judged by file names alone.
std::int64_t ServedRepository::last_version(std::string_view role) const {
  const fs::path metadata = docroot_ / "metadata";
  if (role == "timestamp") {
    if (!fs::exists(metadata / "timestamp.json")) return 0;
    return tuf::Metadata::parse(timestamp()).version();
  }
  std::int64_t last = 0;
  if (!fs::is_directory(metadata)) return last;
  const std::string suffix = "." + std::string(role) + ".json";
  for (const auto& entry : fs::directory_iterator(metadata)) {
    const std::string name = platform::utf8_of(entry.path().filename());
    if (!name.ends_with(suffix)) continue;
    const std::string digits = name.substr(0, name.size() - suffix.size());
    // At most 18 digits keep stoll from overflowing, since the largest such number is below 2^63.
    // A leading zero is skipped because role_file never writes one: counting "03.root.json" as
    // version 3 would make document look for "3.root.json".
    if (digits.empty() || digits.size() > 18 || digits.front() == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // The comparison is numeric, so version 10 beats version 9 whatever order the directory lists
    // them in.
    last = std::max<std::int64_t>(last, std::stoll(digits));
  }
  return last;
}

std::string ServedRepository::document(std::string_view role, std::int64_t version) const {
  const fs::path file = docroot_ / "metadata" / role_file(role, version);
  if (!fs::is_regular_file(file)) fail(platform::utf8_of(file) + " is not served");
  return platform::read_file(file);
}

std::string ServedRepository::timestamp() const {
  const fs::path file = docroot_ / "metadata" / "timestamp.json";
  if (!fs::is_regular_file(file)) fail(platform::utf8_of(file) + " is not served");
  return platform::read_file(file);
}

// Returns the newest published root, the authority against which the publish functions check the
// other roles.
std::string ServedRepository::root_in_force() const {
  const std::int64_t version = last_version("root");
  if (version == 0) fail(platform::utf8_of(docroot_) + " holds no root yet: publish root version 1 first");
  return document("root", version);
}

ServedRepository existing_repository(fs::path docroot) {
  // The message prefix is built first because docroot is moved from below.
  const std::string where = "no repository at " + platform::utf8_of(docroot) + ": ";
  const fs::file_status status = fs::status(docroot);
  if (!fs::exists(status)) fail(where + "no such directory");
  if (!fs::is_directory(status)) fail(where + "not a directory");
  ServedRepository repo(std::move(docroot));
  if (repo.last_version("root") == 0)
    fail(where + "it holds no published root (init or root publish of version 1 makes one)");
  return repo;
}

// Puts the source under the file name that carries its hash and returns the length and hash to
// list for it. A file already there with that content is not copied again. The stored file stays
// unlisted until a targets version naming it is published.
TargetEntry ServedRepository::stage_target(std::string_view target_path, const fs::path& source) const {
  TargetEntry entry{static_cast<std::uint64_t>(fs::file_size(source)), platform::sha256_file_hex(source)};
  if (!holds_target(target_path, entry)) {
    copy_atomically(source, docroot_ / platform::path_from_utf8(consistent_target_file(target_path, entry.sha256)));
    // The copy is checked, not trusted: the source may have changed meanwhile.
    if (!holds_target(target_path, entry)) {
      // Removing the copy keeps a file from staying under a hash that its content does not have.
      fs::remove(docroot_ / platform::path_from_utf8(consistent_target_file(target_path, entry.sha256)));
      fail(platform::utf8_of(source) + " changed while it was copied");
    }
  }
  return entry;
}

bool ServedRepository::holds_target(std::string_view target_path, const TargetEntry& entry) const {
  const fs::path file = docroot_ / platform::path_from_utf8(consistent_target_file(target_path, entry.sha256));
  std::error_code error;
  // The length is compared before the hash because it costs no read of the content. If file_size
  // fails it returns the largest value of its type, which matches no real length, so an error
  // counts as not held.
  if (!fs::is_regular_file(fs::symlink_status(file)) || fs::file_size(file, error) != entry.length) return false;
  return platform::sha256_file_hex(file) == entry.sha256;
}

// Publishing a version again with the same bytes succeeds and writes nothing; with other bytes it
// fails. Clients may already hold the earlier content, so a version number has to keep one
// meaning.
void ServedRepository::write_document(std::string_view role, std::int64_t version, std::string_view bytes) const {
  const fs::path file = docroot_ / "metadata" / role_file(role, version);
  const auto refuse_unless_same = [&] {
    if (platform::read_file(file) == bytes) return;
    fail(platform::utf8_of(file) + " is already published with other content; a published version never changes");
  };
  if (fs::exists(fs::symlink_status(file))) return refuse_unless_same();
  try {
    write_atomically(file, bytes, true);
  } catch (const std::system_error& e) {
    // Another writer can create the file between the check above and the commit. The file it left
    // is then judged by the same rule, while other system errors go on to the caller.
    if (e.code() != std::errc::file_exists) throw;
    refuse_unless_same();
  }
}

// Unlike write_document this replaces the file that is there, because the timestamp lives under
// one fixed name. It does not compare versions; publish_timestamp does that before calling.
void ServedRepository::write_timestamp(std::string_view bytes) const {
  write_atomically(docroot_ / "metadata" / "timestamp.json", bytes);
}

// Builds the part of a targets document that gets signed. The map yields its paths in sorted
// order, so equal inputs list the targets in the same order. A custom entry whose path is not
// among the targets is ignored.
json::Value targets_signed(std::int64_t version, std::string_view expires,
                           const std::map<std::string, TargetEntry>& targets,
                           const std::map<std::string, json::Object>& custom) {
  json::Value value = signed_common("targets", version, expires);
  json::Object listed;
  for (const auto& [path, entry] : targets) {
    json::Object info{{"length", entry.length}, {"hashes", json::Object{{"sha256", entry.sha256}}}};
    if (const auto extra = custom.find(path); extra != custom.end()) info.push_back({"custom", extra->second});
    listed.push_back({path, std::move(info)});
  }
  value.set("targets", std::move(listed));
  return value;
}

// targets_bytes must be the exact bytes served for targets_version, since publish_role later
// compares the entry with that file.
json::Value snapshot_signed(std::int64_t version, std::string_view expires, std::int64_t targets_version,
                            std::string_view targets_bytes) {
  json::Value value = signed_common("snapshot", version, expires);
  value.set("meta", json::Object{{"targets.json", meta_entry(targets_version, targets_bytes)}});
  return value;
}

// Takes the exact served bytes of the snapshot for the same reason; publish_timestamp compares
// them.
json::Value timestamp_signed(std::int64_t version, std::string_view expires, std::int64_t snapshot_version,
                             std::string_view snapshot_bytes) {
  json::Value value = signed_common("timestamp", version, expires);
  value.set("meta", json::Object{{"snapshot.json", meta_entry(snapshot_version, snapshot_bytes)}});
  return value;
}

// Signs the document and returns it with the signature added. An earlier signature by the same key
// is replaced, so signing twice leaves one. The others are carried over unverified; checking them
// is left to merging and publishing. They stay valid although the document is written anew,
// because they cover the canonical form and not the file's bytes.
std::string add_signature(std::string_view document, const SigningKey& key) {
  const tuf::Metadata meta = tuf::Metadata::parse(document);
  const std::string keyid = key_id_of(public_key_object(key));
  json::Array signatures;
  for (const tuf::Signature& sig : meta.signatures())
    if (sig.keyid != keyid) signatures.push_back(json::Object{{"keyid", sig.keyid}, {"sig", sig.sig}});
  // The bytes signed are the canonical form the client verifies.
  signatures.push_back(json::Object{{"keyid", keyid}, {"sig", key.sign(meta.canonical_signed())}});
  return metadata_document(meta.signed_value(), std::move(signatures));
}

// The caller must keep the returned lock for as long as it writes. A lock held elsewhere is an
// error at once, not a wait. The docroot is created first because the lock file lives inside it.
platform::ByteLock lock_repository(const fs::path& docroot) {
  fs::create_directories(docroot);
  auto lock = platform::ByteLock::try_acquire(docroot / ".beta-repo.lock");
  if (!lock)
    fail("another beta-repo is writing " + platform::utf8_of(docroot) + "; run this again when it has finished");
  return std::move(*lock);
}

// Gathers into one document the signatures from the owners' copies of the same proposal. It keeps
// one verified signature per key id and reports in dropped the ids for which none verified. It
// does not check the threshold, so the result may still lack signatures.
Merged merge_signatures(const std::vector<std::string>& copies, const std::vector<const tuf::Metadata*>& authorities) {
  if (copies.empty()) fail("no signed copy given");
  const tuf::Metadata first = tuf::Metadata::parse(copies.front());
  const std::string message = first.canonical_signed();
  // Whether a key an authority lists for the role made `sig`.
  const auto verifies = [&](const tuf::Signature& sig) {
    // One authority that lists the key for this role is enough. For a root both the candidate and
    // its predecessor are asked, so a signature by a key that is being rotated out is kept. A key
    // known only for another role does not count.
    return std::any_of(authorities.begin(), authorities.end(), [&](const tuf::Metadata* authority) {
      const tuf::Role* role = authority->find_role(first.type());
      const tuf::Key* key = authority->find_key(sig.keyid);
      return role != nullptr && key != nullptr &&
             std::find(role->keyids.begin(), role->keyids.end(), sig.keyid) != role->keyids.end() &&
             tuf::verify_signature(*key, sig.sig, message);
    });
  };
  json::Array signatures;
  std::vector<std::string> kept;
  std::vector<std::string> refused;
  for (const std::string& copy : copies) {
    const tuf::Metadata meta = tuf::Metadata::parse(copy);
    // Comparing the canonical form means that copies may differ in formatting but not in content.
    if (meta.canonical_signed() != message) fail("the signed copies differ: every owner must sign the same proposal");
    for (const tuf::Signature& sig : meta.signatures()) {
      // Only a verified signature settles a key id, so a bad one in an early copy does not keep
      // out a good one in a later copy.
      if (std::find(kept.begin(), kept.end(), sig.keyid) != kept.end()) continue;
      if (!verifies(sig)) {
        refused.push_back(sig.keyid);
        continue;
      }
      kept.push_back(sig.keyid);
      signatures.push_back(json::Object{{"keyid", sig.keyid}, {"sig", sig.sig}});
    }
  }
  Merged merged{metadata_document(first.signed_value(), std::move(signatures)), {}};
  // An id refused in one copy but kept from another is not reported. If the first copy holds a bad
  // signature by A and the second a good one, A is kept and dropped stays empty.
  for (const std::string& keyid : refused)
    if (std::find(kept.begin(), kept.end(), keyid) == kept.end() &&
        std::find(merged.dropped.begin(), merged.dropped.end(), keyid) == merged.dropped.end())
      merged.dropped.push_back(keyid);
  return merged;
}

// Checks that the candidate may become the next root and returns it parsed. Without a predecessor
// only version 1 is accepted; after version 2, only version 3.
tuf::Metadata check_root_succession(std::string_view candidate, const std::optional<std::string>& previous) {
  if (!previous) {
    tuf::Metadata root = _validate_root_authorities(candidate);
    if (root.version() != 1) fail("the first root must be version 1");
    return root;
  }
  const tuf::Metadata before = tuf::Metadata::parse(*previous);
  tuf::Metadata root = tuf::Metadata::parse(candidate);
  if (root.type() != "root") fail("a root document was expected, not a " + root.type());
  // The old root's keys must approve the new root, since clients that trust the old one have
  // nothing else to judge it by.
  tuf::verify_delegate(before, "root", root);
  if (root.version() != before.version() + 1)
    fail("root version " + std::to_string(root.version()) + " does not follow version " +
         std::to_string(before.version()));
  // The new root must also meet its own threshold, which shows that enough of the keys it lists
  // can really sign.
  tuf::verify_delegate(root, "root", root);
  validate_authority_policy(root);
  validate_policy_transition(before, root);
  return root;
}

tuf::Metadata check_role_signed(const tuf::Metadata& root, std::string_view role, std::string_view document) {
  tuf::Metadata meta = tuf::Metadata::parse(document);
  // Signatures alone do not tell the roles apart: a single owner's online key signs targets,
  // snapshot and timestamp alike, so the type has to match as well.
  if (meta.type() != role) fail("a " + std::string(role) + " document was expected, not a " + meta.type());
  tuf::verify_delegate(root, role, meta);
  return meta;
}

// Merges the owners' copies of a root, checks it against the root in force, writes it as its
// version and returns the bytes written.
std::string publish_root(const ServedRepository& repo, const std::vector<std::string>& copies,
                         std::vector<std::string>* dropped, const KeyOrigins& origins) {
  if (copies.empty()) fail("no signed copy given");
  std::optional<std::string> previous;
  if (repo.last_version("root") > 0) previous = repo.root_in_force();
  const tuf::Metadata candidate = tuf::Metadata::parse(copies.front());
  std::vector<const tuf::Metadata*> authorities = {&candidate};
  // Declared outside the if, because authorities keeps a pointer to it that is used until the end
  // of the function.
  std::optional<tuf::Metadata> before;
  if (previous) authorities.push_back(&before.emplace(tuf::Metadata::parse(*previous)));
  Merged merged = merge_signatures(copies, authorities);
  // Filled in before the checks, so the caller can name the refused signatures even when
  // publishing then fails.
  if (dropped != nullptr) *dropped = merged.dropped;
  std::optional<tuf::Metadata> checked;
  try {
    checked.emplace(check_root_succession(merged.document, previous));
  } catch (const tuf::RepositoryError&) {
    // The client checks the previous root's threshold first.
    std::vector<const tuf::Metadata*> order(authorities.rbegin(), authorities.rend());
    rethrow_naming_signers(order, "root", merged.document, origins);
  }
  const tuf::Metadata& root = *checked;
  // This has to come before the write: a published version cannot be replaced, so an expired root
  // would use up its number.
  refuse_expired(root);
  repo.write_document("root", root.version(), merged.document);
  return std::move(merged.document);
}

// Stages the release document and the client's files, then returns the next targets document,
// unsigned. The hashes it lists are those of the stored copies, so what the owners sign is already
// in place when publish_role looks for it.
std::string propose_targets(const ServedRepository& repo, const fs::path& release_file, const fs::path& client,
                            std::string_view expires) {
  const std::string release = platform::read_file(release_file);
  const json::Value document = json::parse(release);
  validate_manifest(document);
  std::map<std::string, TargetEntry> targets;
  targets["release.json"] = repo.stage_target("release.json", release_file);
  json::Object facts{{"channel", document.at("Channel")}, {"version", document.at("Version")}};
  // Left out while no targets version is published, since there is no earlier release to name.
  if (const auto served = served_release_version(repo)) facts.push_back({"served_version", json::Integer{*served}});
  for (const std::string& path : client_files(client)) {
    // Checked before staging, because the path becomes part of a file name under the docroot.
    require_plain_target_path("client/" + path);
    targets["client/" + path] = repo.stage_target("client/" + path, client / platform::path_from_utf8(path));
  }
  // What a client would refuse is refused here, before anyone signs it.
  for (const json::Value& row : document.at("Files").as_array()) {
    const std::string& path = row.at("Path").as_string();
    const auto found = targets.find("client/" + path);
    if (found == targets.end() || row.at("Size").as_int64() != static_cast<std::int64_t>(found->second.length) ||
        row.at("Sha256").as_string() != found->second.sha256)
      fail("the release row " + path + " does not match the client's file");
  }
  // The empty signature list marks this as a proposal; sign_with or add_signature fills it.
  return metadata_document(
      targets_signed(repo.last_version("targets") + 1, expires, targets, {{"release.json", std::move(facts)}}), {});
}

namespace {

// Returns the Version of a release document as its decimal digits.
std::string release_version(const json::Value& release) {
  // The version stays in decimal digits, so its size is not bound by a machine integer; greater
  // works on that form.
  const json::Value* version = release.find("Version");
  if (version == nullptr || !version->is_integer()) fail("the release has no integer Version");
  return version->as_integer().digits;
}

// Returns whether the decimal number `a` is greater than `b` (no sign, no
// leading zeros).
bool greater(const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a > b; }

}  // namespace

// Follows the newest published targets document to the release.json it lists by hash and returns
// that file's Version. A release that is staged but not yet published therefore has no influence.
// Returns nothing before the first targets version.
std::optional<std::string> served_release_version(const ServedRepository& repo) {
  const std::int64_t version = repo.last_version("targets");
  if (version == 0) return std::nullopt;
  const json::Value targets = json::parse(repo.document("targets", version));
  const json::Value& entry = targets.at("signed").at("targets").at("release.json");
  const std::string& sha256 = entry.at("hashes").at("sha256").as_string();
  const fs::path file = repo.docroot() / platform::path_from_utf8(consistent_target_file("release.json", sha256));
  return release_version(json::parse(platform::read_file(file, 8u << 20)));
}

// Refuses a release whose Version is equal to or below the served one; before the first release
// any passes. override_flag only appears in the message, so leaving out the check is up to the
// caller.
void require_newer_release(const ServedRepository& repo, const fs::path& release_file, std::string_view override_flag) {
  const std::optional<std::string> served = served_release_version(repo);
  if (!served) return;
  const std::string proposed = release_version(json::parse(platform::read_file(release_file, 8u << 20)));
  if (!greater(proposed, *served))
    fail("the release's Version " + proposed + " is not greater than the served release's " + *served +
         ": players would not see a new version (" + std::string(override_flag) + " proposes it all the same)");
}

// Proposes the next snapshot over the newest published targets version, which therefore has to be
// published before this is called.
std::string propose_snapshot(const ServedRepository& repo, std::string_view expires) {
  const std::int64_t targets_version = repo.last_version("targets");
  if (targets_version == 0) fail("no targets version is published yet");
  return metadata_document(snapshot_signed(repo.last_version("snapshot") + 1, expires, targets_version,
                                           repo.document("targets", targets_version)),
                           {});
}

// Proposes the next timestamp over the newest published snapshot, so that snapshot must be
// published first.
std::string propose_timestamp(const ServedRepository& repo, std::string_view expires) {
  const std::int64_t snapshot_version = repo.last_version("snapshot");
  if (snapshot_version == 0) fail("no snapshot version is published yet");
  return metadata_document(timestamp_signed(repo.last_version("timestamp") + 1, expires, snapshot_version,
                                            repo.document("snapshot", snapshot_version)),
                           {});
}

namespace {

// Returns check_role_signed of `document`, whose refusal for want of
// signatures names who signed and who is missing.
tuf::Metadata check_role_naming_signers(const tuf::Metadata& root, std::string_view role, std::string_view document,
                                        const KeyOrigins& origins) {
  try {
    return check_role_signed(root, role, document);
  } catch (const tuf::RepositoryError&) {
    // Called within the handler because rethrow_naming_signers raises the current exception again.
    rethrow_naming_signers({&root}, role, document, origins);
  }
}

}  // namespace

// Merges the owners' copies of a targets or snapshot document, checks it and what it lists, writes
// it and returns the bytes written. Nothing is written unless each check passes.
std::string publish_role(const ServedRepository& repo, std::string_view role, const std::vector<std::string>& copies,
                         std::vector<std::string>* dropped, const KeyOrigins& origins) {
  if (role != "targets" && role != "snapshot") fail("only targets and snapshot are published this way");
  // The root in force now decides, not the one in force when the owners signed. A signature by a
  // key rotated out since then ends up in dropped.
  const tuf::Metadata root = tuf::Metadata::parse(repo.root_in_force());
  Merged merged_copies = merge_signatures(copies, {&root});
  if (dropped != nullptr) *dropped = merged_copies.dropped;
  const std::string merged = std::move(merged_copies.document);
  const tuf::Metadata meta = check_role_naming_signers(root, role, merged, origins);
  require_next(repo, meta);
  refuse_expired(meta);
  if (role == "targets") {
    // Each listed file is hashed again on disk before the document goes out, so that clients are
    // not sent to a target that is absent or altered. The time this takes grows with the size of
    // the whole release.
    for (const json::Member& target : meta.signed_value().at("targets").as_object()) {
      require_plain_target_path(target.key);
      const json::Value& info = target.value;
      const auto length = info.at("length").as_int64();
      const json::Value* sha = info.at("hashes").find("sha256");
      // A missing sha256 or a length that is not an integer is refused before either is
      // dereferenced.
      if (!length || sha == nullptr ||
          !repo.holds_target(target.key, {static_cast<std::uint64_t>(*length), sha->as_string()}))
        fail("target " + target.key + " is not served as listed");
    }
  } else {
    const json::Value& entry = meta.signed_value().at("meta").at("targets.json");
    const auto version = entry.at("version").as_int64();
    if (!version) fail("the snapshot lists no targets version");
    // document fails when the named targets version is not served, so a snapshot cannot be
    // published ahead of its targets.
    require_listed(entry, repo.document("targets", *version), "targets version " + std::to_string(*version));
  }
  repo.write_document(role, meta.version(), merged);
  return merged;
}

void publish_timestamp(const ServedRepository& repo, std::string_view document, const KeyOrigins& origins) {
  const tuf::Metadata root = tuf::Metadata::parse(repo.root_in_force());
  const tuf::Metadata meta = check_role_naming_signers(root, "timestamp", document, origins);
  // The version only has to rise, not to be the next one: with 7 served, 9 passes and 7 does not.
  if (meta.version() <= repo.last_version("timestamp"))
    fail("timestamp version " + std::to_string(meta.version()) + " is not above the one served");
  refuse_expired(meta);
  const json::Value& entry = meta.signed_value().at("meta").at("snapshot.json");
  const auto version = entry.at("version").as_int64();
  if (!version) fail("the timestamp lists no snapshot version");
  // Fails when the named snapshot is not served or differs from its entry, so the timestamp cannot
  // point clients at something they would refuse.
  require_listed(entry, repo.document("snapshot", *version), "snapshot version " + std::to_string(*version));
  // Clients learn of a new snapshot through the timestamp, so this write makes the release visible
  // and comes last. The document is stored as given, without merging copies.
  repo.write_timestamp(document);
}

// Each pass signs the document the previous one returned, so the signatures add up. With no keys
// the document comes back unchanged.
std::string sign_with(std::string document, const std::vector<SigningKey>& keys) {
  for (const SigningKey& key : keys) document = add_signature(document, key);
  return document;
}

}  // namespace beta::publish
