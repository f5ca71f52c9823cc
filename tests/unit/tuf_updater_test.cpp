#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/sha256.h"
#include "platform/tuf/updater.h"
#include "support/repo_builder.h"
#include "support/temp_dir.h"

namespace beta::tuf {
namespace {

using test::RepoKey;
using Files = std::map<std::string, std::string>;

const std::string kBase = "https://repo.test/";
constexpr const char* kPast = "2001-01-01T00:00:00Z";

// Returns every file under `dir` by its path relative to `dir`.
Files files_under(const std::filesystem::path& dir) {
  Files files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), dir).generic_string()] = test::read_file(entry.path());
  return files;
}

std::int64_t version_of(const std::string& bytes) { return Metadata::parse(bytes).version(); }

// A repository with release.json and one client file, published and served
// to a client whose metadata and target directories are empty.
struct World {
  test::TempDir dir;
  test::RepoBuilder repo;
  std::filesystem::path docroot = dir / "www";
  std::filesystem::path metadata = dir / "metadata";
  std::filesystem::path targets = dir / "targets";
  std::shared_ptr<test::DirectoryFetcher> fetcher = std::make_shared<test::DirectoryFetcher>(docroot, kBase);
  UpdaterSettings settings;
  std::string bootstrap;

  explicit World(bool consistent_snapshot = true) {
    std::filesystem::create_directories(metadata);
    std::filesystem::create_directories(targets);
    repo.consistent_snapshot = consistent_snapshot;
    repo.add_target("release.json", R"({"Channel": "beta", "Version": "1.0.0", "Files": []})");
    repo.add_target("client/Data/x.pf", "pack file bytes");
    bootstrap = repo.sign_root();
    repo.release();
    publish();
  }

  void publish() { repo.publish(docroot); }
  void release() {
    repo.release();
    publish();
  }
  std::unique_ptr<Updater> updater() const {
    return std::make_unique<Updater>(metadata, kBase + "metadata/", targets, kBase + "targets/", fetcher, bootstrap,
                                     settings);
  }
  void refresh() const { updater()->refresh(); }
  // Replaces the role's keys by one fresh key, in a new root version.
  RepoKey rotate(std::string_view role) {
    RepoKey key;
    repo.role(role).keys = {key};
    repo.sign_root();
    return key;
  }
  void serve(const std::string& file, const std::string& bytes) const { test::write_file(docroot / file, bytes); }
};

// The classic attacks on an update system, each run against a client that
// has completed one refresh; the client must refuse and store nothing the
// attack brought.
TEST(UpdaterAttacks, AreRefused) {
  enum class Stage { refresh, download };
  struct Attack {
    std::string name;
    std::function<void(World&)> mount;
    // Cached files a refused refresh may still update: those of the roles
    // checked, and accepted, before the one attacked.
    std::set<std::string> may_change = {};
    Stage stage = Stage::refresh;
    std::function<void(const World&)> also = {};
  };
  const std::set<std::string> ts = {"timestamp.json"};
  const std::set<std::string> ts_snap = {"timestamp.json", "snapshot.json"};
  const std::set<std::string> root2 = {"root_history/2.root.json", "root.json"};
  const std::set<std::string> root2_ts_snap = {"root_history/2.root.json", "root.json", "timestamp.json",
                                               "snapshot.json"};

  std::vector<Attack> attacks = {
      // Rollback.
      {"timestamp rolled back",
       [](World& w) {
         w.release();
         w.refresh();
         w.repo.role("timestamp").version = 0;
         w.repo.sign_timestamp();
         w.publish();
       }},
      {"timestamp rolls the snapshot back",
       [](World& w) {
         w.release();
         w.refresh();
         w.repo.role("snapshot").version = 0;
         w.repo.sign_snapshot();
         w.repo.sign_timestamp();
         w.publish();
       }},
      {"snapshot rolls targets back",
       [](World& w) {
         w.release();
         w.refresh();
         w.repo.role("targets").version = 0;
         w.release();
       },
       ts},
      {"snapshot drops targets.json",
       [](World& w) {
         w.repo.role("snapshot").edit_signed = [](json::Value& s) { s.set("meta", json::Object{}); };
         w.release();
       },
       ts},
      {"targets rolled back under the new version's name",
       [](World& w) {
         w.repo.meta_lengths = w.repo.meta_hashes = false;
         w.release();
         w.refresh();
         const std::string old = w.repo.document("targets");
         w.release();
         w.serve("metadata/3.targets.json", old);
       },
       ts_snap},
      {"root rolled back under the next version's name",
       [](World& w) {
         w.repo.sign_root();
         w.publish();
         w.refresh();
         w.serve("metadata/3.root.json", w.repo.root(1));
       }},
      // Freeze.
      {"expired timestamp",
       [](World& w) {
         w.repo.role("timestamp").expires = kPast;
         w.repo.sign_timestamp();
         w.publish();
       }},
      {"frozen timestamp once the clock passes its expiry",
       [](World& w) {
         w.repo.role("timestamp").expires = "2030-01-01T00:00:00Z";
         w.release();
         w.refresh();
         w.settings.now = [] { return std::chrono::sys_days{std::chrono::year{2031} / 1 / 1}; };
       }},
      {"expired snapshot",
       [](World& w) {
         w.repo.role("snapshot").expires = kPast;
         w.release();
       },
       ts},
      {"expired targets",
       [](World& w) {
         w.repo.role("targets").expires = kPast;
         w.release();
       },
       ts_snap},
      {"frozen snapshot behind fresh timestamps",
       [](World& w) {
         w.repo.role("snapshot").expires = "2030-01-01T00:00:00Z";
         w.release();
         w.refresh();
         w.repo.sign_timestamp();
         w.publish();
         w.settings.now = [] { return std::chrono::sys_days{std::chrono::year{2031} / 1 / 1}; };
       },
       ts},
      {"frozen targets behind fresh snapshots",
       [](World& w) {
         w.repo.role("targets").expires = "2030-01-01T00:00:00Z";
         w.release();
         w.refresh();
         w.repo.sign_snapshot();
         w.repo.sign_timestamp();
         w.publish();
         w.settings.now = [] { return std::chrono::sys_days{std::chrono::year{2031} / 1 / 1}; };
       },
       ts_snap},
      {"expired final root",
       [](World& w) {
         w.repo.role("root").expires = kPast;
         w.repo.sign_root();
         w.publish();
       },
       root2},
      // Arbitrary software.
      {"target with other bytes of its length",
       [](World& w) { w.serve(w.repo.target_file("client/Data/x.pf"), "pack file BYTES"); },
       {},
       Stage::download},
      {"target shorter than listed",
       [](World& w) { w.serve(w.repo.target_file("client/Data/x.pf"), "pack file"); },
       {},
       Stage::download},
      {"target longer than listed",
       [](World& w) { w.serve(w.repo.target_file("client/Data/x.pf"), "pack file bytes and more"); },
       {},
       Stage::download},
      {"target listed with a hash algorithm the client cannot check",
       [](World& w) {
         w.repo.role("targets").edit_signed = [](json::Value& s) {
           s.find("targets")->find("client/Data/x.pf")->find("hashes")->set("sha3-256", std::string(64, '0'));
         };
         w.release();
       },
       {"timestamp.json", "snapshot.json", "targets.json"},
       Stage::download},
      // Endless data: refused before more than one byte past the bound is read.
      {"endless timestamp",
       [](World& w) { w.serve("metadata/timestamp.json", w.repo.document("timestamp") + std::string(20000, ' ')); },
       {},
       Stage::refresh,
       [](const World& w) { EXPECT_LE(w.fetcher->bytes_read.at("metadata/timestamp.json"), 16385u); }},
      {"endless snapshot, longer than the timestamp lists",
       [](World& w) {
         w.release();
         w.serve("metadata/2.snapshot.json", w.repo.document("snapshot") + std::string(100000, ' '));
       },
       ts, Stage::refresh,
       [](const World& w) {
         EXPECT_LE(w.fetcher->bytes_read.at("metadata/2.snapshot.json"), w.repo.document("snapshot").size() + 1);
       }},
      {"endless root",
       [](World& w) {
         w.repo.sign_root();
         w.serve("metadata/2.root.json", w.repo.root(2) + std::string(600000, ' '));
       },
       {},
       Stage::refresh,
       [](const World& w) { EXPECT_LE(w.fetcher->bytes_read.at("metadata/2.root.json"), 512001u); }},
      // Mix and match.
      {"targets of another version than the snapshot lists",
       [](World& w) {
         const std::string old = w.repo.document("targets");
         w.release();
         w.serve("metadata/2.targets.json", old);
       },
       ts_snap},
      {"targets of the listed version but other content",
       [](World& w) {
         w.repo.meta_lengths = false;
         w.release();
         w.repo.role("targets").version -= 1;
         w.repo.role("targets").expires = "2098-01-01T00:00:00Z";
         w.repo.sign_targets();
         w.publish();
       },
       ts_snap},
      {"snapshot of another version than the timestamp lists",
       [](World& w) {
         w.repo.meta_lengths = w.repo.meta_hashes = false;
         w.release();
         const std::string old = w.repo.document("snapshot");
         w.release();
         w.serve("metadata/3.snapshot.json", old);
       },
       ts},
      {"snapshot served as the timestamp, signed by the timestamp key",
       [](World& w) {
         w.repo.role("snapshot").signers = w.repo.role("timestamp").keys;
         w.repo.sign_snapshot();
         w.serve("metadata/timestamp.json", w.repo.document("snapshot"));
       }},
      {"snapshot of the listed version but other content",
       [](World& w) {
         w.repo.meta_lengths = false;
         w.release();
         w.repo.role("snapshot").version -= 1;
         w.repo.role("snapshot").expires = "2098-01-01T00:00:00Z";
         w.repo.sign_snapshot();
         w.publish();
       },
       ts},
      // Signatures and thresholds.
      {"threshold of two met by one signature",
       [](World& w) {
         auto& targets = w.repo.role("targets");
         targets.keys.push_back(RepoKey());
         targets.threshold = 2;
         targets.signers = {targets.keys[0]};
         w.repo.sign_root();
         w.release();
       },
       root2_ts_snap},
      {"timestamp signed by a key the root does not list",
       [](World& w) {
         w.repo.role("timestamp").signers = {RepoKey()};
         w.repo.sign_timestamp();
         w.publish();
       }},
      {"one key's signature repeated to meet a threshold of two",
       [](World& w) {
         auto& timestamp = w.repo.role("timestamp");
         timestamp.keys.push_back(RepoKey());
         timestamp.threshold = 2;
         w.repo.sign_root();
         timestamp.signers = {timestamp.keys[0]};
         timestamp.edit_signatures = [](json::Array& sigs, const json::Value&) { sigs.push_back(sigs[0]); };
         w.repo.sign_timestamp();
         w.publish();
       },
       root2_ts_snap},
      {"one key listed under two key ids, signing under both",
       [](World& w) {
         const RepoKey key = w.repo.role("timestamp").keys[0];
         const std::string alias(64, 'a');
         w.repo.role("root").edit_signed = [key, alias](json::Value& s) {
           s.find("keys")->set(alias, key.public_key());
           json::Value& role = *s.find("roles")->find("timestamp");
           role.find("keyids")->as_array().push_back(alias);
           role.set("threshold", 2);
         };
         w.repo.sign_root();
         w.repo.role("timestamp").edit_signatures = [key, alias](json::Array& sigs, const json::Value& s) {
           sigs.push_back(json::Object{{"keyid", alias}, {"sig", key.sign(json::dump_canonical(s))}});
         };
         w.repo.sign_timestamp();
         w.publish();
       },
       root2_ts_snap},
      // Key rotation: a rotated-out key no longer counts.
      {"timestamp signed by its rotated-out key",
       [](World& w) {
         const RepoKey old = w.repo.role("timestamp").keys[0];
         w.rotate("timestamp");
         w.repo.role("timestamp").signers = {old};
         w.release();
       },
       root2_ts_snap},
      {"snapshot signed by its rotated-out key",
       [](World& w) {
         const RepoKey old = w.repo.role("snapshot").keys[0];
         w.rotate("snapshot");
         w.repo.role("snapshot").signers = {old};
         w.release();
       },
       root2_ts_snap},
      {"targets signed by its rotated-out key",
       [](World& w) {
         const RepoKey old = w.repo.role("targets").keys[0];
         w.rotate("targets");
         w.repo.role("targets").signers = {old};
         w.release();
       },
       root2_ts_snap},
      {"root signed by its rotated-out key",
       [](World& w) {
         const RepoKey old = w.repo.role("root").keys[0];
         w.rotate("root");
         w.repo.role("root").signers = {old};
         w.repo.sign_root();
         w.publish();
       },
       root2},
      {"new root without the old root's signatures",
       [](World& w) {
         w.repo.role("root").signers = {RepoKey()};
         w.repo.role("root").keys = w.repo.role("root").signers;
         w.repo.sign_root();
         w.publish();
       }},
      {"new root without its own root keys' signatures",
       [](World& w) {
         w.repo.role("root").signers = w.repo.role("root").keys;
         w.repo.role("root").keys = {RepoKey()};
         w.repo.sign_root();
         w.publish();
       }},
  };

  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    World w;
    w.refresh();
    attack.mount(w);
    const Files before = files_under(w.metadata);

    auto updater = w.updater();
    if (attack.stage == Stage::refresh) {
      EXPECT_THROW(updater->refresh(), RepositoryError);
    } else {
      updater->refresh();
      const auto info = updater->get_targetinfo("client/Data/x.pf");
      ASSERT_TRUE(info);
      const std::size_t accepted = w.fetcher->accepted.size();
      EXPECT_THROW(updater->download_target(*info), RepositoryError);
      EXPECT_EQ(w.fetcher->accepted.size(), accepted);
      EXPECT_TRUE(files_under(w.targets).empty()) << "nothing, not even a temporary, is left";
      EXPECT_FALSE(updater->find_cached_target(*info));
    }
    if (attack.also) attack.also(w);

    const Files after = files_under(w.metadata);
    std::set<std::string> names;
    for (const auto& [name, bytes] : before) names.insert(name);
    for (const auto& [name, bytes] : after) names.insert(name);
    for (const std::string& name : names) {
      if (attack.may_change.contains(name)) continue;
      const auto b = before.find(name), a = after.find(name);
      EXPECT_TRUE(b != before.end() && a != after.end() && b->second == a->second) << name << " changed";
    }
  }
}

TEST(UpdaterRefresh, StoresExactlyTheVerifiedBytesAndDownloadsOnlyWhatChanged) {
  struct Step {
    const char* name;
    std::function<void(World&)> change;
    std::vector<std::string> requests;
  };
  for (const bool consistent : {true, false}) {
    SCOPED_TRACE(consistent ? "consistent snapshots" : "plain names");
    const std::string snapshot2 = consistent ? "metadata/2.snapshot.json" : "metadata/snapshot.json";
    const std::string targets2 = consistent ? "metadata/2.targets.json" : "metadata/targets.json";
    const std::vector<Step> steps = {
        {"first refresh",
         [](World&) {},
         {"metadata/2.root.json", "metadata/timestamp.json",
          consistent ? "metadata/1.snapshot.json" : "metadata/snapshot.json",
          consistent ? "metadata/1.targets.json" : "metadata/targets.json"}},
        {"nothing changed", [](World&) {}, {"metadata/2.root.json", "metadata/timestamp.json"}},
        {"a new timestamp only",
         [](World& w) {
           w.repo.sign_timestamp();
           w.publish();
         },
         {"metadata/2.root.json", "metadata/timestamp.json"}},
        {"a new release",
         [](World& w) { w.release(); },
         {"metadata/2.root.json", "metadata/timestamp.json", snapshot2, targets2}},
        {"nothing changed again", [](World&) {}, {"metadata/2.root.json", "metadata/timestamp.json"}},
    };
    World w(consistent);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.change(w);
      w.fetcher->requests.clear();
      w.refresh();
      EXPECT_EQ(w.fetcher->requests, step.requests);
      for (const char* role : {"timestamp", "snapshot", "targets"})
        EXPECT_EQ(test::read_file(w.metadata / (std::string(role) + ".json")), w.repo.document(role)) << role;
      EXPECT_EQ(test::read_file(w.metadata / "root_history/1.root.json"), w.bootstrap);
      EXPECT_EQ(test::read_file(w.metadata / "root.json"), w.bootstrap);
    }
  }
}

TEST(UpdaterRefresh, ADamagedCacheCostsOnlyDownloads) {
  const std::map<std::string, std::function<std::string(World&)>> damage = {
      {"not json", [](World&) { return std::string("{\"signed\": "); }},
      {"signed by an unlisted key",
       [](World&) {
         json::Value s = test::signed_common("snapshot", 1);
         s.set("meta", json::Object{{"targets.json", json::Object{{"version", 1}}}});
         return test::metadata_document(s, {RepoKey().signature(s)});
       }},
      {"another role's document", [](World& w) { return w.repo.root(1); }},
  };
  for (const char* file : {"timestamp.json", "snapshot.json", "targets.json"}) {
    for (const auto& [how, make] : damage) {
      SCOPED_TRACE(std::string(file) + ": " + how);
      World w;
      w.refresh();
      test::write_file(w.metadata / file, make(w));
      w.refresh();
      const std::string role = std::string(file).substr(0, std::string(file).find('.'));
      EXPECT_EQ(test::read_file(w.metadata / file), w.repo.document(role));
    }
  }
}

TEST(UpdaterRefresh, ForeignRepositoryErrorsPropagate) {
  struct Case {
    const char* name;
    std::string file;
    int status;
    bool refuses;
  };
  const Case cases[] = {
      {"403 ends the root search", "metadata/2.root.json", 403, false},
      {"404 ends the root search", "metadata/2.root.json", 404, false},
      {"500 on the root search fails", "metadata/2.root.json", 500, true},
      {"404 on the timestamp fails", "metadata/timestamp.json", 404, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.fetcher->statuses[c.file] = c.status;
    if (c.refuses)
      EXPECT_THROW(w.refresh(), DownloadHttpError);
    else
      EXPECT_NO_THROW(w.refresh());
  }
}

TEST(UpdaterRoot, WalksTheChainWritingHistoryAndCallingTheHookInOrder) {
  class Recording : public Updater {
   public:
    using Updater::Updater;
    std::vector<std::int64_t> seen;
    std::vector<bool> history_written;

   protected:
    void on_root_trusted() override {
      const std::int64_t v = trusted_root().version();
      seen.push_back(v);
      history_written.push_back(
          std::filesystem::exists(metadata_dir() / "root_history" / (std::to_string(v) + ".root.json")));
    }
  };

  World w;
  // Versions 2 to 5, each rotating the root key; 2 has long expired, which
  // an intermediate root may.
  for (int v = 2; v <= 5; ++v) {
    w.repo.role("root").expires = v == 2 ? kPast : "2099-01-01T00:00:00Z";
    w.rotate("root");
  }
  w.publish();

  {
    SCOPED_TRACE("a subclass's hook");
    Recording updater(w.metadata, kBase + "metadata/", w.targets, kBase + "targets/", w.fetcher, w.bootstrap,
                      w.settings);
    updater.refresh();
    EXPECT_EQ(updater.seen, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(updater.history_written, std::vector<bool>(5, true));
    EXPECT_EQ(updater.trusted_root().version(), 5);
    EXPECT_FALSE(std::filesystem::exists(w.metadata / "root.json")) << "the default hook did not run";
    for (std::int64_t v = 1; v <= 5; ++v)
      EXPECT_EQ(test::read_file(w.metadata / "root_history" / (std::to_string(v) + ".root.json")), w.repo.root(v));
  }
  {
    SCOPED_TRACE("the default hook, from a cache already holding the chain");
    auto updater = w.updater();
    updater->refresh();
    EXPECT_EQ(test::read_file(w.metadata / "root.json"), w.repo.root(5));
    EXPECT_EQ(updater->trusted_root().version(), 5);
  }
  {
    SCOPED_TRACE("a bound on new versions per refresh");
    w.settings.max_root_rotations = 2;
    auto updater = w.updater();
    updater->refresh();
    EXPECT_EQ(updater->trusted_root().version(), 3);
    EXPECT_EQ(test::read_file(w.metadata / "root.json"), w.repo.root(3));
  }
}

TEST(UpdaterRoot, EveryRoleSurvivesAKeyRotation) {
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
    SCOPED_TRACE(role);
    World w;
    w.refresh();
    w.rotate(role);
    w.release();
    auto updater = w.updater();
    updater->refresh();
    EXPECT_EQ(updater->trusted_root().version(), 2);
    EXPECT_EQ(test::read_file(w.metadata / "targets.json"), w.repo.document("targets"));
  }
}

// An attacker holding the timestamp and snapshot keys pushes their versions
// far ahead; the owners rotate keys and restart their own numbering.
TEST(UpdaterRoot, RecoversFromAFastForwardOnceTheKeysRotate) {
  for (const auto& rotated :
       std::vector<std::vector<const char*>>{{"timestamp", "snapshot"}, {"timestamp"}, {"snapshot"}}) {
    SCOPED_TRACE(std::string(rotated[0]) + (rotated.size() > 1 ? " and snapshot" : ""));
    World w;
    w.refresh();
    w.repo.role("timestamp").version = 999;
    w.repo.role("snapshot").version = 999;
    w.release();
    w.refresh();
    ASSERT_EQ(version_of(test::read_file(w.metadata / "timestamp.json")), 1000);

    w.repo.role("timestamp").version = 1;
    w.repo.role("snapshot").version = 1;
    w.release();
    EXPECT_THROW(w.refresh(), RepositoryError) << "without a rotation the jump holds the client";

    for (const char* role : rotated) w.repo.role(role).keys = {RepoKey()};
    w.repo.sign_root();
    w.repo.role("timestamp").version = 1;
    w.repo.role("snapshot").version = 1;
    w.release();
    w.refresh();
    EXPECT_EQ(version_of(test::read_file(w.metadata / "timestamp.json")), 2);
    EXPECT_EQ(version_of(test::read_file(w.metadata / "snapshot.json")), 2);
  }
}

TEST(UpdaterTargets, DownloadsByHashPrefixedNameAndStoresUnderTheEncodedPath) {
  struct Case {
    std::string path;
    std::string url_dir;   // the URL's part before "<sha256>." with consistent snapshots
    std::string url_name;  // the file name's encoded form
    std::string stored;
  };
  const Case cases[] = {
      {"release.json", "", "release.json", "release.json"},
      {"client/Data/x.pf", "client/Data/", "x.pf", "client%2FData%2Fx.pf"},
      {"client/My Data/\xC3\xA4 b.pf", "client/My%20Data/", "%C3%A4%20b.pf", "client%2FMy%20Data%2F%C3%A4%20b.pf"},
  };
  for (const bool consistent : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (consistent ? " (consistent)" : " (plain)"));
      World w(consistent);
      const std::string bytes = "bytes of " + c.path;
      w.repo.add_target(c.path, bytes);
      w.release();
      auto updater = w.updater();
      updater->refresh();
      const auto info = updater->get_targetinfo(c.path);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->length, bytes.size());
      ASSERT_NE(info->hash("sha256"), nullptr);
      EXPECT_EQ(*info->hash("sha256"), platform::sha256_hex(bytes));
      EXPECT_FALSE(updater->find_cached_target(*info));

      const std::filesystem::path stored = w.targets / c.stored;
      bool complete_when_accepted = false;
      w.fetcher->on_accept = [&](const std::string&) {
        complete_when_accepted = std::filesystem::exists(stored) && test::read_file(stored) == bytes;
      };
      w.fetcher->requests.clear();
      EXPECT_EQ(updater->download_target(*info), stored);
      const std::string prefix = consistent ? platform::sha256_hex(bytes) + "." : "";
      EXPECT_EQ(w.fetcher->requests, std::vector<std::string>{"targets/" + c.url_dir + prefix + c.url_name});
      EXPECT_TRUE(complete_when_accepted);
      EXPECT_EQ(files_under(w.targets), (Files{{c.stored, bytes}}));
      EXPECT_EQ(updater->find_cached_target(*info), stored);
    }
  }
}

TEST(UpdaterTargets, FindsOnlyACachedFileThatMatchesExactly) {
  World w;
  auto updater = w.updater();
  EXPECT_THROW(updater->get_targetinfo("release.json"), std::logic_error);
  updater->refresh();
  EXPECT_FALSE(updater->get_targetinfo("client/Data/absent.pf"));
  const auto info = updater->get_targetinfo("client/Data/x.pf");
  ASSERT_TRUE(info);

  const std::filesystem::path elsewhere = w.dir / "elsewhere.pf";
  EXPECT_EQ(updater->download_target(*info, elsewhere), elsewhere);
  EXPECT_TRUE(files_under(w.targets).empty());
  EXPECT_EQ(updater->find_cached_target(*info, elsewhere), elsewhere);
  EXPECT_FALSE(updater->find_cached_target(*info)) << "the default place holds nothing";

  for (const char* content : {"pack file BYTES", "pack file bytes!", "pack file byte", ""}) {
    SCOPED_TRACE(content);
    test::write_file(elsewhere, content);
    EXPECT_FALSE(updater->find_cached_target(*info, elsewhere));
  }

  TargetInfo unchecked = *info;
  unchecked.hashes.clear();
  test::write_file(elsewhere, "pack file bytes");
  EXPECT_FALSE(updater->find_cached_target(unchecked, elsewhere)) << "a length alone proves nothing";
  EXPECT_THROW(updater->download_target(unchecked), RepositoryError);
}

// A build is provisioned with a root whose keys are saved; whatever later
// loads them must sign what that build's client accepts.
TEST(RepoBuilderKeys, SignForClientsAfterASaveAndALoad) {
  for (const test::KeyKind kind : {test::KeyKind::ecdsa_p256, test::KeyKind::ed25519}) {
    SCOPED_TRACE(kind == test::KeyKind::ed25519 ? "ed25519" : "ecdsa");
    test::TempDir keys;
    World w;
    w.repo = test::RepoBuilder(kind);
    w.repo.owner_policy = "single-owner-v1";
    w.repo.role("snapshot").keys = w.repo.role("targets").keys = w.repo.role("timestamp").keys;
    w.repo.add_target("release.json", "{}");
    w.bootstrap = w.repo.sign_root();
    w.repo.save(keys.path());
    for (const auto& entry : std::filesystem::directory_iterator(keys.path())) {
      if (entry.path().extension() != ".pem") continue;
      EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    test::RepoBuilder loaded = test::RepoBuilder::load(keys.path());
    EXPECT_EQ(loaded.root(1), w.bootstrap);
    EXPECT_EQ(loaded.role("snapshot").keys[0].keyid(), w.repo.role("timestamp").keys[0].keyid());
    loaded.role("targets").keys = {RepoKey(kind)};
    loaded.sign_root();
    loaded.add_target("release.json", "{}");
    loaded.release();
    loaded.publish(w.docroot);
    auto updater = w.updater();
    updater->refresh();
    EXPECT_EQ(updater->trusted_root().version(), 2);
    EXPECT_EQ(*updater->trusted_root().unrecognized("x-silvertangent-owner-policy"), json::Value("single-owner-v1"));
    EXPECT_TRUE(updater->get_targetinfo("release.json"));
  }
}

}  // namespace
}  // namespace beta::tuf
