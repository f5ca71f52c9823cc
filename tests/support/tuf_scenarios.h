#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tuf/updater.h"
#include "support/repo_builder.h"
#include "support/temp_dir.h"

// Scenarios for TUF client tests: a published repository with a client beside
// it, and the classic attacks on an update system mounted on it. The tests
// run them over a directory fetcher and over the real HTTPS client.
namespace beta::test {

using Files = std::map<std::string, std::string>;

// An expiry long past.
inline constexpr const char* kPastExpiry = "2001-01-01T00:00:00Z";

// Returns every regular file under `dir` by its path relative to `dir`.
Files files_under(const std::filesystem::path& dir);

// Expects `after` to hold exactly the files of `before` with the same bytes,
// except for the names in `may_change`, which may differ, appear or go.
void expect_unchanged_except(const Files& before, const Files& after, const std::set<std::string>& may_change);

// Returns the version of a metadata document.
std::int64_t version_of(const std::string& bytes);

// A repository with release.json and one client file (client/Data/x.pf),
// published under `docroot`, for a client whose metadata and target
// directories start empty. The updater reads `base_url` + "metadata/" and
// "targets/" through `fetcher`, which serves `docroot` at "https://repo.test/";
// a test that sets it to null (and `base_url` to a server's) makes the updater
// use its own HTTPS client with `settings.https`.
struct TufWorld {
  TempDir dir;
  RepoBuilder repo;
  std::filesystem::path docroot = dir / "www";
  std::filesystem::path metadata = dir / "metadata";
  std::filesystem::path targets = dir / "targets";
  std::string base_url = "https://repo.test/";
  std::shared_ptr<DirectoryFetcher> fetcher = std::make_shared<DirectoryFetcher>(docroot, base_url);
  tuf::UpdaterSettings settings;
  std::string bootstrap;

  explicit TufWorld(bool consistent_snapshot = true);

  void publish() { repo.publish(docroot); }
  // Signs new targets, snapshot and timestamp versions and publishes them.
  void release();
  std::unique_ptr<tuf::Updater> updater() const;
  void refresh() const { updater()->refresh(); }
  // Replaces the role's keys by one fresh key, in a new root version.
  RepoKey rotate(std::string_view role);
  // Replaces the file `file` under the document root with `bytes`.
  void serve(const std::string& file, const std::string& bytes) const;
};

// Where an attack is met: by refresh(), or by download_target() of
// client/Data/x.pf after a refresh that succeeds.
enum class AttackStage { refresh, download };

// One attack, mounted on a world whose client has completed one refresh.
// The client must refuse with a tuf::RepositoryError and store nothing the
// attack brought.
struct TufAttack {
  std::string name;
  std::function<void(TufWorld&)> mount;
  // Cached files a refused refresh may still update: those of the roles
  // checked, and accepted, before the one attacked.
  std::set<std::string> may_change = {};
  AttackStage stage = AttackStage::refresh;
  // A check of what the directory fetcher recorded, for worlds that use it.
  std::function<void(const TufWorld&)> directory_check = {};
};

// A chain of new root versions that changes the timestamp and snapshot keys
// the way owners change theirs.
struct RotationChain {
  std::string name;
  std::function<void(TufWorld&)> rotate;
};

// Returns chains for one owner (one operational key for the timestamp,
// snapshot and targets roles, rotated), for one owner becoming two, and for
// two owners (two keys each, threshold 2) replacing one of their keys.
std::vector<RotationChain> rotation_chains();

// Returns the classic attacks: rollback, freeze, arbitrary software, endless
// data, mix and match, signatures and thresholds, and rotated-out keys.
std::vector<TufAttack> classic_tuf_attacks();

}  // namespace beta::test
