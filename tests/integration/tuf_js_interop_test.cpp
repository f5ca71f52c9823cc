#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/tuf/metadata.h"
#include "platform/tuf/updater.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/temp_dir.h"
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

// Refreshes, then downloads each target path named after the first five
// arguments, printing one JSON line per step. A guard ends the process if
// anything hangs; no fetch is retried.
constexpr const char* kClientScript = R"js('use strict';
const [modulePath, metadataDir, metadataBaseUrl, targetBaseUrl, targetDir, ...paths] = process.argv.slice(2);
const guard = setTimeout(() => { console.log(JSON.stringify({ step: 'guard', error: 'timeout' })); process.exit(3); }, 120000);
const report = (entry) => console.log(JSON.stringify(entry));
const failure = (e) => (e && e.constructor ? e.constructor.name : 'unknown') + ': ' + (e && e.message);
(async () => {
  const { Updater } = require(modulePath);
  const updater = new Updater({ metadataDir, metadataBaseUrl, targetBaseUrl, targetDir,
                                config: { fetchRetry: 0, fetchTimeout: 60000 } });
  try {
    await updater.refresh();
    report({ step: 'refresh' });
  } catch (e) {
    report({ step: 'refresh', error: failure(e) });
    return;
  }
  for (const path of paths) {
    try {
      const info = await updater.getTargetInfo(path);
      if (!info) { report({ step: path, error: 'absent' }); continue; }
      report({ step: path, file: await updater.downloadTarget(info) });
    } catch (e) {
      report({ step: path, error: failure(e) });
    }
  }
})().catch((e) => report({ step: 'script', error: failure(e) })).finally(() => clearTimeout(guard));
)js";

std::optional<fs::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// What one client made of the repository: an error for the refresh, or for
// each target path either the error or the bytes it stored.
struct Verdict {
  std::optional<std::string> refresh_error;
  std::map<std::string, std::string> target_errors;
  Files stored;  // target directory after the run
  Files metadata;  // metadata directory after the run

  bool refused(const std::string& target) const { return refresh_error || target_errors.contains(target); }
};

const std::vector<std::string> kTargets = {"release.json", "client/Data/x.pf", "client/My Data/\xC3\xA4 b.pf"};
// Where both clients store each of kTargets: the whole path percent-encoded.
const std::vector<std::string> kStoredNames = {"release.json", "client%2FData%2Fx.pf",
                                               "client%2FMy%20Data%2F%C3%A4%20b.pf"};

TEST(TufJsInterop, AgreesWithOurClientOnWhatOurBuilderPublishes) {
  const std::optional<fs::path> node = find_on_path("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  const fs::path tuf_js = fs::path(BETA_BINARY_DIR) / "node" / "node_modules" / "tuf-js";
  if (!fs::exists(tuf_js / "package.json"))
    GTEST_SKIP() << "tuf-js is not installed under " << tuf_js << " (scripts/test installs it)";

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
    const std::string metadata_url = server.url("/metadata/"), target_url = server.url("/targets/");

    Verdict ours;
    {
      UpdaterSettings settings;
      settings.https.extra_ca_pem = server.ca_pem();
      auto updater = std::make_unique<Updater>(w.metadata, metadata_url, w.targets, target_url, nullptr, w.bootstrap,
                                               settings);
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
      ours.stored = files_under(w.targets);
      ours.metadata = files_under(w.metadata);
    }

    Verdict theirs;
    {
      const fs::path metadata = w.dir / "tuf-js" / "metadata", targets = w.dir / "tuf-js" / "targets";
      fs::create_directories(targets);
      test::write_file(metadata / "root.json", w.bootstrap);
      test::write_file(w.dir / "tuf-js" / "ca.pem", server.ca_pem());
      test::write_file(w.dir / "tuf-js" / "client.js", kClientScript);
      std::vector<std::string> args = {"NODE_EXTRA_CA_CERTS=" + (w.dir / "tuf-js" / "ca.pem").string(),
                                       node->string(),
                                       (w.dir / "tuf-js" / "client.js").string(),
                                       tuf_js.string(),
                                       metadata.string(),
                                       metadata_url,
                                       target_url,
                                       targets.string()};
      args.insert(args.end(), kTargets.begin(), kTargets.end());
      const test::ProcessResult run = test::run_process("/usr/bin/env", args);
      ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
      std::istringstream lines(run.out);
      std::size_t count = 0;
      for (std::string line; std::getline(lines, line);) {
        const json::Value entry = json::parse(line);
        const std::string& step = entry.at("step").as_string();
        const json::Value* error = entry.find("error");
        ++count;
        if (step == "refresh") {
          if (error != nullptr) theirs.refresh_error = error->as_string();
        } else if (error != nullptr) {
          ASSERT_NE(std::find(kTargets.begin(), kTargets.end(), step), kTargets.end()) << line;
          theirs.target_errors[step] = error->as_string();
        }
      }
      EXPECT_EQ(count, theirs.refresh_error ? 1 : 1 + kTargets.size()) << run.out << run.err;
      theirs.stored = files_under(targets);
      theirs.metadata = files_under(metadata);
    }

    // Both store each accepted target, and nothing else, under its
    // percent-encoded path with exactly the bytes the repository published.
    Files expected;
    for (std::size_t i = 0; i < kTargets.size(); ++i) {
      const std::string& path = kTargets[i];
      SCOPED_TRACE(path);
      const bool refused = std::find(c.refused.begin(), c.refused.end(), path) != c.refused.end();
      EXPECT_EQ(ours.refused(path), refused) << ours.refresh_error.value_or(ours.target_errors[path]);
      EXPECT_EQ(theirs.refused(path), refused) << theirs.refresh_error.value_or(theirs.target_errors[path]);
      if (!refused) expected[kStoredNames[i]] = test::read_file(w.docroot / w.repo.target_file(path));
    }
    EXPECT_EQ(ours.stored, expected);
    EXPECT_EQ(theirs.stored, expected);
    if (c.refused.empty()) {
      for (const char* role : {"timestamp", "snapshot", "targets"}) {
        const std::string file = std::string(role) + ".json";
        EXPECT_EQ(theirs.metadata[file], w.repo.document(role)) << file;
        EXPECT_EQ(ours.metadata[file], w.repo.document(role)) << file;
      }
      EXPECT_EQ(theirs.metadata["root.json"], w.repo.root(w.repo.root_version()));
    }
  }
}

}  // namespace
}  // namespace beta::tuf
