// beta-repo: the owners' side of the update repository. It makes the keys and
// the first root a build is provisioned with, writes a client tree's release
// document, publishes releases as signed TUF metadata with hash-named targets,
// and signs new root versions.
//
//   beta-repo init --keys DIR --out ROOT.json [--owners 1|2] [--expires DATE]
//                  [--key-type ecdsa|ed25519]
//   beta-repo release --client DIR --version N --out FILE
//   beta-repo publish --keys DIR --repo DIR --release FILE --client DIR [--expires DATE]
//   beta-repo rotate-root --keys DIR [--role ROLE]... [--expires DATE] [--repo DIR]
//
// DATE is YYYY-MM-DDTHH:MM:SSZ. The keys directory holds the private keys
// (PEM, owner-readable only), repository.json and the root chain; the
// repository directory is the served document root (metadata/ and targets/).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "beta_guard/manifest.h"
#include "beta_guard/trust_policy.h"
#include "beta_pack/pack_plan.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/tuf/metadata.h"
#include "support/repo_builder.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = beta::json;
using beta::test::RepoBuilder;
using beta::test::RepoKey;

constexpr const char* kUsage =
    "usage:\n"
    "  beta-repo init --keys DIR --out ROOT.json [--owners 1|2] [--expires DATE] [--key-type ecdsa|ed25519]\n"
    "  beta-repo release --client DIR --version N --out FILE\n"
    "  beta-repo publish --keys DIR --repo DIR --release FILE --client DIR [--expires DATE]\n"
    "  beta-repo rotate-root --keys DIR [--role ROLE]... [--expires DATE] [--repo DIR]\n"
    "DATE is YYYY-MM-DDTHH:MM:SSZ\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The options after the subcommand: "--name value" pairs, some repeatable.
class Options {
 public:
  Options(int argc, char** argv, const std::set<std::string>& known) {
    for (int i = 2; i < argc; i += 2) {
      const std::string name = argv[i];
      if (!name.starts_with("--") || !known.contains(name.substr(2))) throw UsageError("unknown option " + name);
      if (i + 1 >= argc) throw UsageError(name + " needs a value");
      values_[name.substr(2)].push_back(argv[i + 1]);
    }
  }
  std::optional<std::string> get(const std::string& name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    if (found->second.size() > 1) throw UsageError("--" + name + " given twice");
    return found->second.front();
  }
  std::string need(const std::string& name) const {
    auto value = get(name);
    if (!value) throw UsageError("--" + name + " is required");
    return *value;
  }
  std::vector<std::string> all(const std::string& name) const {
    const auto found = values_.find(name);
    return found == values_.end() ? std::vector<std::string>{} : found->second;
  }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// Returns the root after the checks beta-guard applies to every root version:
// the owners' policy and the root's own signatures; then, when there is an
// earlier version, its signatures and the policy transition. A root this
// tool writes is one every client accepts.
beta::tuf::Metadata checked_root(const std::string& bytes, const std::string* previous) {
  beta::tuf::Metadata root = beta::_validate_root_authorities(bytes);
  if (previous != nullptr) {
    const beta::tuf::Metadata before = beta::tuf::Metadata::parse(*previous);
    beta::tuf::verify_delegate(before, "root", root);
    beta::validate_policy_transition(before, root);
  }
  return root;
}

int init(const Options& options) {
  const fs::path keys = options.need("keys");
  const fs::path out = options.need("out");
  const std::string owners = options.get("owners").value_or("2");
  const std::string type = options.get("key-type").value_or("ecdsa");
  if (owners != "1" && owners != "2") throw UsageError("--owners is 1 or 2");
  if (type != "ecdsa" && type != "ed25519") throw UsageError("--key-type is ecdsa or ed25519");
  // Existing keys are never overwritten: they may be the only copy.
  if (fs::exists(keys / "repository.json")) throw std::runtime_error(keys.string() + " already holds a repository");

  const auto kind = type == "ecdsa" ? beta::test::KeyKind::ecdsa_p256 : beta::test::KeyKind::ed25519;
  RepoBuilder repo(kind);
  repo.consistent_snapshot = true;
  if (owners == "2") {
    // Each owner holds one key of every role, and every role needs both.
    repo.owner_policy = "two-owner-v1";
    for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
      repo.role(role).keys = {RepoKey(kind), RepoKey(kind)};
      repo.role(role).threshold = 2;
    }
  } else {
    // One offline recovery key for the root; one online key for the rest.
    repo.owner_policy = "single-owner-v1";
    const RepoKey operational(kind);
    for (const char* role : {"timestamp", "snapshot", "targets"}) repo.role(role).keys = {operational};
  }
  repo.role("root").expires = options.get("expires").value_or(beta::test::expires_in(24h * 365));
  const std::string root = repo.sign_root();
  checked_root(root, nullptr);

  fs::create_directories(keys);
  repo.save(keys);
  beta::test::write_file_atomically(out, root);
  std::printf("root version 1 written to %s; keys in %s\n", out.string().c_str(), keys.string().c_str());
  return 0;
}

// Returns the highest version N of the files "<N>.<role>.json" in `metadata`.
std::int64_t last_version(const fs::path& metadata, const std::string& role) {
  std::int64_t last = 0;
  if (!fs::is_directory(metadata)) return last;
  const std::string suffix = "." + role + ".json";
  for (const auto& entry : fs::directory_iterator(metadata)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(suffix)) continue;
    const std::string digits = name.substr(0, name.size() - suffix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18) continue;
    last = std::max<std::int64_t>(last, std::stoll(digits));
  }
  return last;
}

// Returns `text` after checking that it is a decimal integer without sign or
// leading zeros, the form release.json writes its numbers in.
std::string decimal(const std::string& name, const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos ||
      (text.size() > 1 && text.front() == '0'))
    throw UsageError("--" + name + " is a decimal number");
  return text;
}

int release(const Options& options) {
  const fs::path client = options.need("client");
  const fs::path out = options.need("out");
  const json::Integer version{decimal("version", options.need("version"))};

  if (!fs::is_directory(client)) throw std::runtime_error(client.string() + " is not a directory");
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(client)) {
    if (entry.is_symlink()) throw std::runtime_error(entry.path().string() + " is a link; a release holds files");
    if (entry.is_regular_file()) paths.push_back(fs::relative(entry.path(), client).generic_string());
  }
  std::sort(paths.begin(), paths.end());

  json::Array files;
  for (const std::string& path : paths) {
    const fs::path file = client / path;
    files.push_back(json::Object{{"Path", path},
                                 {"Size", static_cast<std::uint64_t>(fs::file_size(file))},
                                 {"Sha256", beta::platform::sha256_file_hex(file)}});
  }
  json::Value document =
      json::Object{{"Channel", "tangent-beta"}, {"Version", version}, {"Files", std::move(files)}};
  // The program's own block maps: every pack of MIN_SIZE bytes or more, each
  // file checked against its row while its blocks are hashed.
  beta::attach_chunks(document, client);
  beta::validate_manifest(document);
  beta::test::write_file_atomically(out, json::dump(document, json::Separators::spaced) + "\n");
  std::printf("release version %s with %zu files written to %s\n", version.digits.c_str(), paths.size(),
              out.string().c_str());
  return 0;
}

int publish(const Options& options) {
  const fs::path repo_dir = options.need("repo");
  const fs::path release = options.need("release");
  const fs::path client = options.need("client");
  RepoBuilder repo = RepoBuilder::load(options.need("keys"));
  if (repo.root_version() == 0) throw std::runtime_error("the keys directory holds no root");

  // Versions continue from what is already served, so that no client that
  // saw an earlier release takes the new one for a rollback.
  const fs::path metadata = repo_dir / "metadata";
  repo.role("targets").version = last_version(metadata, "targets");
  repo.role("snapshot").version = last_version(metadata, "snapshot");
  if (fs::exists(metadata / "timestamp.json"))
    repo.role("timestamp").version =
        beta::tuf::Metadata::parse(beta::test::read_file_bytes(metadata / "timestamp.json")).version();

  const auto expires = options.get("expires");
  repo.role("targets").expires = expires.value_or(beta::test::expires_in(24h * 90));
  repo.role("snapshot").expires = expires.value_or(beta::test::expires_in(24h * 90));
  repo.role("timestamp").expires = expires.value_or(beta::test::expires_in(24h * 7));

  repo.add_target("release.json", beta::test::read_file_bytes(release));
  std::size_t files = 0;
  if (!fs::is_directory(client)) throw std::runtime_error(client.string() + " is not a directory");
  for (const auto& entry : fs::recursive_directory_iterator(client)) {
    if (entry.is_symlink()) throw std::runtime_error(entry.path().string() + " is a link; a release holds files");
    if (!entry.is_regular_file()) continue;
    repo.add_target("client/" + fs::relative(entry.path(), client).generic_string(),
                    beta::test::read_file_bytes(entry.path()));
    ++files;
  }
  repo.release();
  // Checked as a client reads them before anything is written.
  for (const char* role : {"targets", "snapshot", "timestamp"}) beta::tuf::Metadata::parse(repo.document(role));
  repo.publish(repo_dir);
  std::printf("published targets %lld, snapshot %lld, timestamp %lld with release.json and %zu client files to %s\n",
              static_cast<long long>(repo.role("targets").version),
              static_cast<long long>(repo.role("snapshot").version),
              static_cast<long long>(repo.role("timestamp").version), files, repo_dir.string().c_str());
  return 0;
}

int rotate_root(const Options& options) {
  const fs::path keys = options.need("keys");
  RepoBuilder repo = RepoBuilder::load(keys);
  if (repo.root_version() == 0) throw std::runtime_error("the keys directory holds no root");

  // One fresh key per old key of the named roles, so that a key the roles
  // share stays shared (the single-owner policy requires it).
  std::map<std::string, RepoKey> replacement;
  for (const std::string& role : options.all("role")) {
    for (RepoKey& key : repo.role(role).keys) {
      auto found = replacement.find(key.keyid());
      if (found == replacement.end()) found = replacement.emplace(key.keyid(), RepoKey(key.kind())).first;
      key = found->second;
    }
  }
  repo.role("root").expires = options.get("expires").value_or(beta::test::expires_in(24h * 365));
  const std::string previous = repo.root(repo.root_version());
  const std::string root = repo.sign_root();
  checked_root(root, &previous);

  repo.save(keys);
  const std::string name = std::to_string(repo.root_version()) + ".root.json";
  if (const auto repo_dir = options.get("repo"))
    beta::test::write_file_atomically(fs::path(*repo_dir) / "metadata" / name, root);
  std::printf("root version %lld signed%s\n", static_cast<long long>(repo.root_version()),
              replacement.empty() ? "" : "; publish again so that the new keys sign the other roles");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw UsageError("a subcommand is required");
    const std::string command = argv[1];
    if (command == "init") return init(Options(argc, argv, {"keys", "out", "owners", "expires", "key-type"}));
    if (command == "release") return release(Options(argc, argv, {"client", "version", "out"}));
    if (command == "publish") return publish(Options(argc, argv, {"keys", "repo", "release", "client", "expires"}));
    if (command == "rotate-root") return rotate_root(Options(argc, argv, {"keys", "role", "expires", "repo"}));
    throw UsageError("unknown subcommand " + command);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "beta-repo: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "beta-repo: %s\n", e.what());
    return 2;
  }
}
