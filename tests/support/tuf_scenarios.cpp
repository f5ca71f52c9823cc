/*
 * Builds a small signed TUF repository with a client beside it, and supplies the key rotations and
 * hostile repository states that tests run that client against. A TufWorld starts with version 1
 * of each top-level role published; a scenario then changes role setups, signs again, and
 * publishes or overwrites single files in the document root. Signing changes the builder in
 * memory, and the client sees nothing of it until publish() or serve() puts bytes on disk. The
 * file helpers compare a directory before and after a run, so that a refusal can be shown to have
 * left stored files alone.
 */
#include "support/tuf_scenarios.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "platform/json.h"
#include "platform/tuf/metadata.h"

namespace beta::test {

// Keys are paths relative to `dir` with forward slashes on every platform, so a nested file reads
// "root_history/2.root.json" and matches the names used in the scenario sets. Directories
// themselves are not recorded.
Files files_under(const std::filesystem::path& dir) {
  Files files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), dir).generic_string()] = read_file(entry.path());
  return files;
}

// Takes the union of both name sets, so a file that appeared or vanished is reported as well as
// one whose bytes differ. A name in `may_change` is skipped altogether: it need neither change nor
// exist.
void expect_unchanged_except(const Files& before, const Files& after, const std::set<std::string>& may_change) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : before) names.insert(name);
  for (const auto& [name, bytes] : after) names.insert(name);
  for (const std::string& name : names) {
    if (may_change.contains(name)) continue;
    // The end checks below come first in the condition, so a name present on one side only fails
    // the expectation without dereferencing an end iterator.
    const auto b = before.find(name), a = after.find(name);
    EXPECT_TRUE(b != before.end() && a != after.end() && b->second == a->second) << name << " changed";
  }
}

std::int64_t version_of(const std::string& bytes) { return tuf::Metadata::parse(bytes).version(); }

// Order matters here: the consistent-snapshot choice must be set before the root is signed, and
// the targets added before release() signs the document that lists them. Root 1 is kept as the
// bootstrap, so later roots have to be reached through the chain. Scenarios count on this start:
// their first release() makes targets, snapshot and timestamp version 2.
TufWorld::TufWorld(bool consistent_snapshot) {
  std::filesystem::create_directories(metadata);
  std::filesystem::create_directories(targets);
  repo.consistent_snapshot = consistent_snapshot;
  repo.add_target("release.json", R"({"Channel": "beta", "Version": "1.0.0", "Files": []})");
  repo.add_target("client/Data/x.pf", "pack file bytes");
  bootstrap = repo.sign_root();
  repo.release();
  publish();
}

// Signs and publishes in one step, unlike repo.release(), which leaves the document root as it
// was.
void TufWorld::release() {
  repo.release();
  publish();
}

// Each call makes a new client over the same directories, so what an earlier one stored there is
// the state the next starts from. `settings` is passed as it stands at the call, so a scenario
// changes the clock before the updater is made.
std::unique_ptr<tuf::Updater> TufWorld::updater() const {
  return std::make_unique<tuf::Updater>(metadata, base_url + "metadata/", targets, base_url + "targets/", fetcher,
                                        bootstrap, settings);
}

// Replaces all of the role's keys with one new key and signs a root listing it. The threshold is
// left alone, so it has to be 1 for the role to remain signable. Nothing is published, and the old
// key must be copied beforehand by a caller that still wants it.
RepoKey TufWorld::rotate(std::string_view role) {
  RepoKey key;
  repo.role(role).keys = {key};
  repo.sign_root();
  return key;
}

// Puts raw bytes in the document root without signing or telling the builder. Call it after
// publish(), which writes the builder's own documents to the same names.
void TufWorld::serve(const std::string& file, const std::string& bytes) const { write_file(docroot / file, bytes); }

// Each chain adds two root versions, 2 and 3, to a new world. The steps sign roots only, so the
// other roles' documents still carry old signatures until the caller releases.
std::vector<RotationChain> rotation_chains() {
  // One key serves all three online roles. The threshold is not reset, so this step belongs before
  // two_owners, never after it.
  const auto one_owner = [](TufWorld& w, const RepoKey& key) {
    for (const char* role : {"timestamp", "snapshot", "targets"}) w.repo.role(role).keys = {key};
    w.repo.sign_root();
  };
  const auto two_owners = [](TufWorld& w, const RepoKey& first, const RepoKey& second) {
    for (const char* role : {"timestamp", "snapshot", "targets"}) {
      w.repo.role(role).keys = {first, second};
      w.repo.role(role).threshold = 2;
    }
    w.repo.sign_root();
  };
  // The returned functions outlive this call, so they capture the two helpers by value.
  return {
      {"one owner rotates the operational key",
       [=](TufWorld& w) {
         one_owner(w, RepoKey());
         one_owner(w, RepoKey());
       }},
      {"one owner becomes two",
       [=](TufWorld& w) {
         one_owner(w, RepoKey());
         two_owners(w, RepoKey(), RepoKey());
       }},
      {"two owners replace one timestamp and one snapshot key",
       [=](TufWorld& w) {
         // With a threshold of 2, the owner key that stays at index 0 is not enough by itself: the
         // replacement at index 1 must sign too. The targets role keeps both of its keys.
         two_owners(w, RepoKey(), RepoKey());
         w.repo.role("timestamp").keys[1] = RepoKey();
         w.repo.role("snapshot").keys[1] = RepoKey();
         w.repo.sign_root();
       }},
  };
}

// Each entry makes one thing wrong and keeps the rest valid, so that the refusal comes from the
// check it is named after. Versioned names such as "metadata/3.targets.json" are those of a
// repository with consistent snapshots.
std::vector<TufAttack> classic_tuf_attacks() {
  // A client takes root, timestamp, snapshot and targets in that order, so a refusal at one step
  // leaves the earlier files already renewed. These sets name those files: a bad snapshot, for
  // instance, still lets timestamp.json change.
  const std::set<std::string> ts = {"timestamp.json"};
  const std::set<std::string> ts_snap = {"timestamp.json", "snapshot.json"};
  const std::set<std::string> root2 = {"root_history/2.root.json", "root.json"};
  const std::set<std::string> root2_ts_snap = {"root_history/2.root.json", "root.json", "timestamp.json",
                                               "snapshot.json"};

  return {
      // Rollback.
      {"timestamp rolled back",
       [](TufWorld& w) {
         w.release();
         w.refresh();
         // Signing makes the next version, so 0 yields a validly signed timestamp 1 after the
         // client has stored version 2.
         w.repo.role("timestamp").version = 0;
         w.repo.sign_timestamp();
         w.publish();
       }},
      {"timestamp rolls the snapshot back",
       [](TufWorld& w) {
         w.release();
         w.refresh();
         w.repo.role("snapshot").version = 0;
         w.repo.sign_snapshot();
         // Timestamp 3 is newer than the stored one, but it lists snapshot 1 where the client has
         // seen 2.
         w.repo.sign_timestamp();
         w.publish();
       }},
      {"snapshot rolls targets back",
       [](TufWorld& w) {
         w.release();
         w.refresh();
         // The release signs targets 1 under snapshot 3 and timestamp 3, so the timestamp is
         // accepted before the lower targets version shows.
         w.repo.role("targets").version = 0;
         w.release();
       },
       ts},
      {"snapshot drops targets.json",
       [](TufWorld& w) {
         w.repo.role("snapshot").edit_signed = [](json::Value& s) { s.set("meta", json::Object{}); };
         w.release();
       },
       ts},
      {"targets rolled back under the new version's name",
       [](TufWorld& w) {
         // Without lengths and hashes in the metadata, the version number inside the document is
         // what gives the swap away: version 2 is served as 3.targets.json.
         w.repo.meta_lengths = w.repo.meta_hashes = false;
         w.release();
         w.refresh();
         const std::string old = w.repo.document("targets");
         w.release();
         w.serve("metadata/3.targets.json", old);
       },
       ts_snap},
      {"root rolled back under the next version's name",
       [](TufWorld& w) {
         w.repo.sign_root();
         w.publish();
         w.refresh();
         // Root 1 is genuine and properly signed, but the client holding root 2 asks for version 3
         // and finds version 1 inside.
         w.serve("metadata/3.root.json", w.repo.root(1));
       }},
      // Freeze.
      {"expired timestamp",
       [](TufWorld& w) {
         w.repo.role("timestamp").expires = kPastExpiry;
         w.repo.sign_timestamp();
         w.publish();
       }},
      {"frozen timestamp once the clock passes its expiry",
       [](TufWorld& w) {
         w.repo.role("timestamp").expires = "2030-01-01T00:00:00Z";
         w.release();
         w.refresh();
         // The refresh above succeeded before this expiry. Moving the clock to 2031 expires the
         // timestamp alone, since the other roles keep their 2099 dates.
         w.settings.now = [] { return std::chrono::sys_days{std::chrono::year{2031} / 1 / 1}; };
       }},
      {"expired snapshot",
       [](TufWorld& w) {
         w.repo.role("snapshot").expires = kPastExpiry;
         w.release();
       },
       ts},
      {"expired targets",
       [](TufWorld& w) {
         w.repo.role("targets").expires = kPastExpiry;
         w.release();
       },
       ts_snap},
      {"frozen snapshot behind fresh timestamps",
       [](TufWorld& w) {
         w.repo.role("snapshot").expires = "2030-01-01T00:00:00Z";
         w.release();
         w.refresh();
         // Timestamp 3 is fresh but lists the same snapshot 2, which has expired by 2031. A new
         // timestamp must not extend the life of what it lists.
         w.repo.sign_timestamp();
         w.publish();
         w.settings.now = [] { return std::chrono::sys_days{std::chrono::year{2031} / 1 / 1}; };
       },
       ts},
      {"frozen targets behind fresh snapshots",
       [](TufWorld& w) {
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
       [](TufWorld& w) {
         // Expiry counts for the last root of the chain, after it has been accepted, which is why
         // root 2 may be stored although the refresh fails.
         w.repo.role("root").expires = kPastExpiry;
         w.repo.sign_root();
         w.publish();
       },
       root2},
      // Arbitrary software.
      {"target with other bytes of its length",
       [](TufWorld& w) { w.serve(w.repo.target_file("client/Data/x.pf"), "pack file BYTES"); },
       {},
       AttackStage::download},
      {"target shorter than listed",
       [](TufWorld& w) { w.serve(w.repo.target_file("client/Data/x.pf"), "pack file"); },
       {},
       AttackStage::download},
      {"target longer than listed",
       [](TufWorld& w) { w.serve(w.repo.target_file("client/Data/x.pf"), "pack file bytes and more"); },
       {},
       AttackStage::download},
      {"target listed only with hash algorithms the client cannot check",
       [](TufWorld& w) {
         w.repo.role("targets").edit_signed = [](json::Value& s) {
           // Replaces the whole hash object, sha256 included, so no digest is left that the client
           // can compute. The metadata itself stays valid, and the refusal comes at download.
           s.find("targets")->find("client/Data/x.pf")->set(
               "hashes", json::Object{{"blake3", std::string(64, '0')}, {"md5", std::string(32, '0')}});
         };
         w.release();
       },
       {"timestamp.json", "snapshot.json", "targets.json"},
       AttackStage::download},
      {"target whose sha512 digest is wrong beside a right sha256",
       [](TufWorld& w) {
         w.repo.role("targets").edit_signed = [](json::Value& s) {
           s.find("targets")->find("client/Data/x.pf")->find("hashes")->set("sha512", std::string(128, '0'));
         };
         w.release();
       },
       {"timestamp.json", "snapshot.json", "targets.json"},
       AttackStage::download},
      // Endless data: refused before more than one byte past the bound is read.
      {"endless timestamp",
       [](TufWorld& w) { w.serve("metadata/timestamp.json", w.repo.document("timestamp") + std::string(20000, ' ')); },
       {},
       AttackStage::refresh,
       [](const TufWorld& w) { EXPECT_LE(w.fetcher->bytes_read.at("metadata/timestamp.json"), 16385u); }},
      {"endless snapshot, longer than the timestamp lists",
       [](TufWorld& w) {
         w.release();
         w.serve("metadata/2.snapshot.json", w.repo.document("snapshot") + std::string(100000, ' '));
       },
       ts, AttackStage::refresh,
       [](const TufWorld& w) {
         // The timestamp lists the snapshot's exact length, so the bound here is that length plus
         // one byte rather than a fixed maximum.
         EXPECT_LE(w.fetcher->bytes_read.at("metadata/2.snapshot.json"), w.repo.document("snapshot").size() + 1);
       }},
      {"endless root",
       [](TufWorld& w) {
         w.repo.sign_root();
         // Served directly, so no publish is needed. The bound checked below is 512000 bytes plus
         // one.
         w.serve("metadata/2.root.json", w.repo.root(2) + std::string(600000, ' '));
       },
       {},
       AttackStage::refresh,
       [](const TufWorld& w) { EXPECT_LE(w.fetcher->bytes_read.at("metadata/2.root.json"), 512001u); }},
      // Mix and match.
      {"targets of another version than the snapshot lists",
       [](TufWorld& w) {
         const std::string old = w.repo.document("targets");
         w.release();
         w.serve("metadata/2.targets.json", old);
       },
       ts_snap},
      {"targets of the listed version but other content",
       [](TufWorld& w) {
         w.repo.meta_lengths = false;
         w.release();
         // Stepping back from 2 to 1 makes the next signing produce version 2 again, with another
         // expiry and so other bytes. The snapshot is not signed again and still lists the first
         // one's hash; lengths are off so that the hash decides.
         w.repo.role("targets").version -= 1;
         w.repo.role("targets").expires = "2098-01-01T00:00:00Z";
         w.repo.sign_targets();
         w.publish();
       },
       ts_snap},
      {"snapshot of another version than the timestamp lists",
       [](TufWorld& w) {
         w.repo.meta_lengths = w.repo.meta_hashes = false;
         w.release();
         const std::string old = w.repo.document("snapshot");
         w.release();
         w.serve("metadata/3.snapshot.json", old);
       },
       ts},
      {"snapshot served as the timestamp, signed by the timestamp key",
       [](TufWorld& w) {
         // The signature verifies with the timestamp key and version 2 is newer than the stored 1,
         // so the document's own type is what must rule it out.
         w.repo.role("snapshot").signers = w.repo.role("timestamp").keys;
         w.repo.sign_snapshot();
         w.serve("metadata/timestamp.json", w.repo.document("snapshot"));
       }},
      {"snapshot of the listed version but other content",
       [](TufWorld& w) {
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
       [](TufWorld& w) {
         auto& targets = w.repo.role("targets");
         targets.keys.push_back(RepoKey());
         targets.threshold = 2;
         // Root 2 lists both keys with threshold 2, while each later targets document carries a
         // single signature.
         targets.signers = {targets.keys[0]};
         w.repo.sign_root();
         w.release();
       },
       root2_ts_snap},
      {"timestamp signed by a key the root does not list",
       [](TufWorld& w) {
         w.repo.role("timestamp").signers = {RepoKey()};
         w.repo.sign_timestamp();
         w.publish();
       }},
      {"one key's signature repeated to meet a threshold of two",
       [](TufWorld& w) {
         auto& timestamp = w.repo.role("timestamp");
         timestamp.keys.push_back(RepoKey());
         timestamp.threshold = 2;
         w.repo.sign_root();
         timestamp.signers = {timestamp.keys[0]};
         // Two signature entries now share one key id, and a threshold counts distinct keys, not
         // entries.
         timestamp.edit_signatures = [](json::Array& sigs, const json::Value&) { sigs.push_back(sigs[0]); };
         w.repo.sign_timestamp();
         w.publish();
       },
       root2_ts_snap},
      {"one key listed under two key ids, signing under both",
       [](TufWorld& w) {
         const RepoKey key = w.repo.role("timestamp").keys[0];
         const std::string alias(64, 'a');
         // The edits run later, when the role is signed, so key and alias are captured by value.
         // Changing the document rather than the role setup lets one key appear under two ids with
         // threshold 2.
         w.repo.role("root").edit_signed = [key, alias](json::Value& s) {
           s.find("keys")->set(alias, key.public_key());
           json::Value& role = *s.find("roles")->find("timestamp");
           role.find("keyids")->as_array().push_back(alias);
           role.set("threshold", 2);
         };
         w.repo.sign_root();
         w.repo.role("timestamp").edit_signatures = [key, alias](json::Array& sigs, const json::Value& s) {
           // Signs the same canonical form as the regular signature, so this one is also correct
           // under the alias; counting ids would reach 2 with one key.
           sigs.push_back(json::Object{{"keyid", alias}, {"sig", key.sign(json::dump_canonical(s))}});
         };
         w.repo.sign_timestamp();
         w.publish();
       },
       root2_ts_snap},
      // Key rotation: a rotated-out key no longer counts.
      {"timestamp signed by its rotated-out key",
       [](TufWorld& w) {
         const RepoKey old = w.repo.role("timestamp").keys[0];
         w.rotate("timestamp");
         w.repo.role("timestamp").signers = {old};
         w.release();
       },
       root2_ts_snap},
      {"snapshot signed by its rotated-out key",
       [](TufWorld& w) {
         const RepoKey old = w.repo.role("snapshot").keys[0];
         w.rotate("snapshot");
         w.repo.role("snapshot").signers = {old};
         w.release();
       },
       root2_ts_snap},
      {"targets signed by its rotated-out key",
       [](TufWorld& w) {
         const RepoKey old = w.repo.role("targets").keys[0];
         w.rotate("targets");
         w.repo.role("targets").signers = {old};
         w.release();
       },
       root2_ts_snap},
      {"root signed by its rotated-out key",
       [](TufWorld& w) {
         const RepoKey old = w.repo.role("root").keys[0];
         w.rotate("root");
         w.repo.role("root").signers = {old};
         // Rotation made root 2, signed by old and new keys. Root 3 carries the old key's
         // signature alone, which root 2 no longer lists, so the client stops at root 2.
         w.repo.sign_root();
         w.publish();
       },
       root2},
      {"new root without the old root's signatures",
       [](TufWorld& w) {
         w.repo.role("root").signers = {RepoKey()};
         // The new key is both listed and signing, so root 2 is consistent in itself but lacks the
         // signature root 1 demands.
         w.repo.role("root").keys = w.repo.role("root").signers;
         w.repo.sign_root();
         w.publish();
       }},
      {"new root without its own root keys' signatures",
       [](TufWorld& w) {
         // Copy the current keys before replacing them: they sign root 2, satisfying root 1, while
         // the key that root 2 lists does not sign.
         w.repo.role("root").signers = w.repo.role("root").keys;
         w.repo.role("root").keys = {RepoKey()};
         w.repo.sign_root();
         w.publish();
       }},
  };
}

}  // namespace beta::test
