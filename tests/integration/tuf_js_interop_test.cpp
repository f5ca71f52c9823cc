#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/tuf/metadata.h"
#include "platform/tuf/updater.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/temp_dir.h"
#include "support/tuf_js.h"
#include "support/tuf_scenarios.h"

// tuf-js, an independent TUF client, must accept what our repository builder
// publishes and refuse what our client refuses. scripts/test installs it into
// <build>/node; without it, or without node, the test is skipped.
namespace beta::tuf {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::files_under;
using test::HttpsServer;
using test::RepoKey;

// What one client made of the repository: an error for the refresh, or for
// each target path either the error or the bytes it stored.
using Verdict = test::TufJsVerdict;

const std::vector<std::string> kTargets = {"release.json", "client/Data/x.pf", "client/My Data/\xC3\xA4 b.pf"};
// Where both clients store each of kTargets: the whole path percent-encoded.
const std::vector<std::string> kStoredNames = {"release.json", "client%2FData%2Fx.pf",
                                               "client%2FMy%20Data%2F%C3%A4%20b.pf"};

// Where one client keeps its state between refreshes.
struct ClientDirs {
  fs::path metadata;
  fs::path targets;
};

ClientDirs client_dirs(const fs::path& base) {
  ClientDirs dirs{base / "metadata", base / "targets"};
  fs::create_directories(dirs.metadata);
  fs::create_directories(dirs.targets);
  return dirs;
}

// Refreshes our client from `bootstrap` and downloads each of kTargets.
Verdict run_ours(const ClientDirs& dirs, const test::HttpsServer& server, const std::string& bootstrap) {
  Verdict ours;
  UpdaterSettings settings;
  settings.https.extra_ca_pem = server.ca_pem();
  auto updater = std::make_unique<Updater>(dirs.metadata, server.url("/metadata/"), dirs.targets,
                                           server.url("/targets/"), nullptr, bootstrap, settings);
  try {
    updater->refresh();
    for (const std::string& path : kTargets) {
      try {
        const auto info = updater->get_targetinfo(path);
        if (!info) throw std::runtime_error("absent");
        updater->download_target(*info);
      } catch (const std::exception& e) {
        ours.target_errors[path] = e.what();
      }
    }
  } catch (const std::exception& e) {
    ours.refresh_error = e.what();
  }
  ours.stored = files_under(dirs.targets);
  ours.metadata = files_under(dirs.metadata);
  return ours;
}

// Runs tuf-js on `dirs`, trusting `bootstrap` when its metadata directory
// holds no root yet, as a tuf-js client is set up.
Verdict run_theirs(const test::TufJs& tuf_js, const ClientDirs& dirs, const test::HttpsServer& server,
                   const std::string& bootstrap) {
  return test::run_tuf_js(
      tuf_js, dirs.metadata.parent_path(),
      {dirs.metadata, dirs.targets, server.url("/metadata/"), server.url("/targets/"), server.ca_pem()}, bootstrap,
      kTargets);
}

TEST(TufJsInterop, AgreesWithOurClientOnWhatOurBuilderPublishes) {
  REQUIRE_TUF_JS(tuf_js);

  struct Case {
    const char* name;
    std::function<void(test::TufWorld&)> change;
    // The targets each client must refuse; all: the refresh fails.
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"rotated keys, a chain of roots and several releases",
       [](test::TufWorld& w) {
         w.rotate("root");
         w.rotate("timestamp");
         w.release();
         w.repo.role("snapshot").keys.push_back(RepoKey());
         w.repo.role("snapshot").threshold = 2;
         w.rotate("root");
         w.release();
         w.release();
       },
       {}},
      {"roles moved to Ed25519 and RSA-PSS keys",
       [](test::TufWorld& w) {
         w.repo.role("root").keys = {RepoKey(test::KeyKind::ed25519)};
         w.repo.role("timestamp").keys = {RepoKey(test::KeyKind::ed25519)};
         w.repo.role("targets").keys = {RepoKey(test::KeyKind::rsa_pss_sha256)};
         w.repo.sign_root();
         w.release();
       },
       {}},
      {"timestamp signed by a key the root does not list",
       [](test::TufWorld& w) {
         w.repo.role("timestamp").signers = {RepoKey()};
         w.repo.sign_timestamp();
         w.publish();
       },
       kTargets},
      {"expired snapshot",
       [](test::TufWorld& w) {
         w.repo.role("snapshot").expires = test::kPastExpiry;
         w.release();
       },
       kTargets},
      {"a target's bytes replaced",
       [](test::TufWorld& w) { w.serve(w.repo.target_file("client/Data/x.pf"), "pack file BYTES"); },
       {"client/Data/x.pf"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TufWorld w;
    w.repo.add_target(kTargets[2], "a file in a directory with a space");
    w.release();
    c.change(w);
    HttpsServer server(w.docroot);
    const Verdict ours = run_ours(client_dirs(w.dir / "ours"), server, w.bootstrap);
    const Verdict theirs = run_theirs(*tuf_js, client_dirs(w.dir / "tuf-js"), server, w.bootstrap);

    // Both store each accepted target, and nothing else, under its
    // percent-encoded path with exactly the bytes the repository published.
    Files expected;
    for (std::size_t i = 0; i < kTargets.size(); ++i) {
      const std::string& path = kTargets[i];
      SCOPED_TRACE(path);
      const bool refused = std::find(c.refused.begin(), c.refused.end(), path) != c.refused.end();
      EXPECT_EQ(ours.refused(path), refused) << ours.refresh_error.value_or(ours.target_errors.count(path) ? ours.target_errors.at(path) : "");
      EXPECT_EQ(theirs.refused(path), refused) << theirs.refresh_error.value_or(theirs.target_errors.count(path) ? theirs.target_errors.at(path) : "");
      if (!refused) expected[kStoredNames[i]] = test::read_file(w.docroot / w.repo.target_file(path));
    }
    EXPECT_EQ(ours.stored, expected);
    EXPECT_EQ(theirs.stored, expected);
    if (c.refused.empty()) {
      for (const char* role : {"timestamp", "snapshot", "targets"}) {
        const std::string file = std::string(role) + ".json";
        EXPECT_EQ(theirs.metadata.at(file), w.repo.document(role)) << file;
        EXPECT_EQ(ours.metadata.at(file), w.repo.document(role)) << file;
      }
      EXPECT_EQ(theirs.metadata.at("root.json"), w.repo.root(w.repo.root_version()));
    }
  }
}

// Both clients keep one state across refreshes of a repository whose keys
// rotate; an older, still valid timestamp, snapshot or targets served after
// that must be refused by both, and what each keeps must not move back.
TEST(TufJsInterop, BothRefuseTheSameReplaysAcrossRefreshesAndRotations) {
  REQUIRE_TUF_JS(tuf_js);

  // The documents both clients trusted one release before the last.
  struct Older {
    std::string timestamp, snapshot, targets;
  };
  struct Replay {
    const char* name;
    std::function<void(test::TufWorld&, const Older&)> mount;
  };
  const Replay replays[] = {
      {"an older timestamp", [](test::TufWorld& w, const Older& o) { w.serve("metadata/timestamp.json", o.timestamp); }},
      {"a new timestamp listing an older snapshot",
       [](test::TufWorld& w, const Older& o) {
         w.repo.role("snapshot").version = test::version_of(o.snapshot) - 1;
         w.repo.sign_snapshot();
         w.repo.sign_timestamp();
         w.publish();
       }},
      {"a new snapshot listing older targets",
       [](test::TufWorld& w, const Older& o) {
         w.repo.role("targets").version = test::version_of(o.targets) - 1;
         w.release();
       }},
  };

  for (const test::RotationChain& chain : test::rotation_chains()) {
    for (const Replay& replay : replays) {
      SCOPED_TRACE(chain.name + ": " + replay.name);
      test::TufWorld w;
      w.repo.add_target(kTargets[2], "a file in a directory with a space");
      w.release();
      HttpsServer server(w.docroot);
      const ClientDirs ours = client_dirs(w.dir / "ours"), theirs = client_dirs(w.dir / "tuf-js");
      // Runs both clients; expects both to accept, storing the repository's
      // current documents, or both to refuse, storing the same files and
      // keeping the snapshot and targets they had (a newer timestamp checked
      // before the refusal may be kept).
      const auto refresh_both = [&](bool accepted) {
        const Files ours_before = files_under(ours.metadata), theirs_before = files_under(theirs.metadata);
        const Verdict a = run_ours(ours, server, w.bootstrap), b = run_theirs(*tuf_js, theirs, server, w.bootstrap);
        EXPECT_EQ(!a.refresh_error, accepted) << a.refresh_error.value_or("");
        EXPECT_EQ(!b.refresh_error, accepted) << b.refresh_error.value_or("");
        for (const char* role : {"timestamp", "snapshot", "targets"}) {
          const std::string file = std::string(role) + ".json";
          SCOPED_TRACE(file);
          if (accepted) {
            EXPECT_EQ(a.metadata.at(file), w.repo.document(role));
            EXPECT_EQ(b.metadata.at(file), w.repo.document(role));
          } else {
            EXPECT_EQ(a.metadata.at(file), b.metadata.at(file));
            if (file != "timestamp.json") {
              EXPECT_EQ(a.metadata.at(file), ours_before.at(file));
              EXPECT_EQ(b.metadata.at(file), theirs_before.at(file));
            }
          }
        }
        EXPECT_EQ(a.metadata.at("root.json"), w.repo.root(w.repo.root_version()));
        EXPECT_EQ(b.metadata.at("root.json"), w.repo.root(w.repo.root_version()));
      };

      refresh_both(true);
      chain.rotate(w);
      w.release();
      refresh_both(true);
      const Older older{w.repo.document("timestamp"), w.repo.document("snapshot"), w.repo.document("targets")};
      w.release();
      refresh_both(true);
      replay.mount(w, older);
      refresh_both(false);
    }
  }
}

}  // namespace
}  // namespace beta::tuf
