#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/errors.h"
#include "platform/sha256.h"
#include "platform/tuf/updater.h"
#include "support/repo_builder.h"
#include "support/temp_dir.h"
#include "support/tuf_scenarios.h"

namespace beta::tuf {
namespace {

using test::Files;
using test::files_under;
using test::RepoKey;
using test::version_of;
using World = test::TufWorld;

// The classic attacks on an update system, each run against a client that
// has completed one refresh; the client must refuse and store nothing the
// attack brought.
TEST(UpdaterAttacks, AreRefused) {
  for (const test::TufAttack& attack : test::classic_tuf_attacks()) {
    SCOPED_TRACE(attack.name);
    World w;
    w.refresh();
    attack.mount(w);
    const Files before = files_under(w.metadata);

    auto updater = w.updater();
    if (attack.stage == test::AttackStage::refresh) {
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
    if (attack.directory_check) attack.directory_check(w);
    test::expect_unchanged_except(before, files_under(w.metadata), attack.may_change);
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
    w.repo.role("root").expires = v == 2 ? test::kPastExpiry : "2099-01-01T00:00:00Z";
    w.rotate("root");
  }
  w.publish();

  {
    SCOPED_TRACE("a subclass's hook");
    Recording updater(w.metadata, w.base_url + "metadata/", w.targets, w.base_url + "targets/", w.fetcher, w.bootstrap,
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
    SCOPED_TRACE("a bound on new versions per refresh from the network");
    std::filesystem::remove_all(w.metadata);
    std::filesystem::create_directories(w.metadata);
    w.settings.max_root_rotations = 2;
    auto updater = w.updater();
    updater->refresh();
    EXPECT_EQ(updater->trusted_root().version(), 3);
    EXPECT_EQ(test::read_file(w.metadata / "root.json"), w.repo.root(3));
  }
}

// Chains of roots whose timestamp and snapshot keys change, as owners' keys
// do; each must leave the rollback checks standing for every later refresh.
TEST(UpdaterRoot, RollbackIsRefusedAfterChainsWithRotations) {
  const std::set<std::string> rollbacks = {"timestamp rolled back", "timestamp rolls the snapshot back",
                                           "snapshot rolls targets back"};
  for (const test::RotationChain& chain : test::rotation_chains()) {
    for (const test::TufAttack& attack : test::classic_tuf_attacks()) {
      if (!rollbacks.contains(attack.name)) continue;
      SCOPED_TRACE(std::string(chain.name) + ": " + attack.name);
      World w;
      w.refresh();
      chain.rotate(w);
      w.release();
      w.refresh();
      attack.mount(w);
      const Files before = files_under(w.metadata);
      EXPECT_THROW(w.refresh(), RepositoryError);
      test::expect_unchanged_except(before, files_under(w.metadata), attack.may_change);
    }
  }
}

// The client's own root history is where it looks first: versions it
// trusted stay trusted whatever the server withholds.
TEST(UpdaterRoot, TakesTrustedVersionsFromItsOwnHistory) {
  World w;
  for (int v = 2; v <= 4; ++v) w.rotate("root");
  w.publish();
  w.refresh();
  const auto root_requests = [&] {
    return std::count_if(w.fetcher->requests.begin(), w.fetcher->requests.end(),
                         [](const std::string& r) { return r.ends_with(".root.json"); });
  };

  {
    SCOPED_TRACE("a routine refresh after three rotations asks for one root");
    w.fetcher->requests.clear();
    w.refresh();
    EXPECT_EQ(root_requests(), 1);
    EXPECT_EQ(w.fetcher->requests.front(), "metadata/5.root.json");
  }
  {
    SCOPED_TRACE("withheld versions change nothing");
    for (int v = 2; v <= 5; ++v) w.fetcher->statuses["metadata/" + std::to_string(v) + ".root.json"] = 404;
    auto updater = w.updater();
    updater->refresh();
    EXPECT_EQ(updater->trusted_root().version(), 4);
    EXPECT_EQ(test::read_file(w.metadata / "root.json"), w.repo.root(4));
    w.fetcher->statuses.clear();
  }
  {
    SCOPED_TRACE("a tampered history file is not trusted, and the genuine one replaces it");
    const std::filesystem::path third = w.metadata / "root_history/3.root.json";
    std::string tampered = w.repo.root(3);
    tampered.insert(tampered.find("\"expires\"") + 12, "1");
    test::write_file(third, tampered);
    auto updater = w.updater();
    updater->refresh();
    EXPECT_EQ(updater->trusted_root().version(), 4);
    EXPECT_EQ(test::read_file(third), w.repo.root(3));
  }
  {
    SCOPED_TRACE("a history file signed by a stranger is not trusted, even when the server withholds the version");
    test::RepoBuilder stranger;
    stranger.adopt_roots({w.repo.root(1), w.repo.root(2)});
    stranger.role("root").keys = {RepoKey()};
    stranger.role("root").signers = stranger.role("root").keys;
    test::write_file(w.metadata / "root_history/3.root.json", stranger.sign_root());
    w.fetcher->statuses["metadata/3.root.json"] = 404;
    auto updater = w.updater();
    updater->refresh();
    EXPECT_EQ(updater->trusted_root().version(), 2);
    EXPECT_EQ(test::read_file(w.metadata / "root.json"), w.repo.root(2));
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
  // The timestamp lists the snapshot's version, so pushing that far ahead
  // takes the timestamp key too, and recovery takes rotating it.
  for (const auto& rotated : std::vector<std::vector<const char*>>{{"timestamp", "snapshot"}, {"timestamp"}}) {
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

// Hashes of other algorithms than SHA-256, in the metadata a timestamp or a
// snapshot lists and in targets: each listed one that can be computed is
// checked, others are passed over, and a listing with none checkable fails.
TEST(UpdaterHashes, ChecksEveryComputableAlgorithm) {
  struct Case {
    const char* name;
    std::function<json::Value(const std::string& bytes)> hashes;
    bool accepted;
  };
  const auto digest = [](const char* algorithm, const std::string& bytes) {
    auto d = platform::Digest::named(algorithm);
    d->update(bytes);
    return d->finish_hex();
  };
  const Case cases[] = {
      {"sha512 only", [&](const std::string& b) { return json::Object{{"sha512", digest("sha512", b)}}; }, true},
      {"sha256 and sha512",
       [&](const std::string& b) {
         return json::Object{{"sha256", digest("sha256", b)}, {"sha512", digest("sha512", b)}};
       },
       true},
      {"sha3-256 beside an unknown algorithm",
       [&](const std::string& b) { return json::Object{{"blake3", "00"}, {"sha3-256", digest("sha3-256", b)}}; }, true},
      {"a wrong sha512 beside a right sha256",
       [&](const std::string& b) {
         return json::Object{{"sha256", digest("sha256", b)}, {"sha512", std::string(128, '0')}};
       },
       false},
      {"unknown algorithms only", [](const std::string&) { return json::Object{{"blake3", "00"}, {"md5", "00"}}; },
       false},
  };
  for (const char* listing : {"snapshot.json in the timestamp", "targets.json in the snapshot"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(listing) + ": " + c.name);
      World w;
      const bool in_timestamp = std::string(listing).starts_with("snapshot");
      const std::string listed = in_timestamp ? "snapshot" : "targets";
      const std::string bytes = w.repo.document(listed);
      w.repo.role(in_timestamp ? "timestamp" : "snapshot").edit_signed = [&c, bytes, listed](json::Value& s) {
        s.find("meta")->find(listed + ".json")->set("hashes", c.hashes(bytes));
      };
      if (!in_timestamp) w.repo.sign_snapshot();
      w.repo.sign_timestamp();
      w.publish();
      if (c.accepted)
        EXPECT_NO_THROW(w.refresh());
      else
        EXPECT_THROW(w.refresh(), RepositoryError);
    }
  }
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
