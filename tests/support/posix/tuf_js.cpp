/*
 * Runs the tuf-js client under Node as a separate process and turns its output into a verdict. The
 * embedded script prints one JSON line for the refresh and, if that succeeds, one per target. The
 * runner prepares the client's folders, starts the script, parses those lines, and then collects
 * the files left on disk. Callers first locate Node and the module, and get an absent value when
 * either is missing.
 */
#include "support/tuf_js.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "platform/json.h"
#include "support/process.h"

namespace beta::test {
namespace {

namespace fs = std::filesystem;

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
    // An empty PATH entry traditionally means the current directory; it is skipped here.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    std::error_code ec;
    // The file type is checked too, because a directory can also pass the X_OK test.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TufJs> find_tuf_js() {
  const std::optional<fs::path> node = find_on_path("node");
  const fs::path module = fs::path(BETA_BINARY_DIR) / "node" / "node_modules" / "tuf-js";
  if (!node || !fs::exists(module / "package.json")) return std::nullopt;
  return TufJs{*node, module};
}

// Problems with the run itself, such as a non-zero exit or an unexpected line, become test
// failures here; errors the client reports are returned in the verdict for the caller to judge.
TufJsVerdict run_tuf_js(const TufJs& tuf_js, const fs::path& work, const TufJsClient& client,
                        const std::string& bootstrap, const std::vector<std::string>& targets) {
  TufJsVerdict verdict;
  fs::create_directories(work);
  fs::create_directories(client.metadata);
  fs::create_directories(client.targets);
  // An existing root.json is kept, so a second run with the same metadata folder continues from
  // the state the first one left, and `bootstrap` is then ignored.
  if (!fs::exists(client.metadata / "root.json")) write_file(client.metadata / "root.json", bootstrap);
  write_file(work / "ca.pem", client.ca_pem);
  write_file(work / "client.js", kClientScript);
  // Node reads NODE_EXTRA_CA_CERTS at start-up, so env sets it for the child alone. The arguments
  // after client.js must keep the order in which the script unpacks them, with the target paths
  // last.
  std::vector<std::string> args = {"NODE_EXTRA_CA_CERTS=" + (work / "ca.pem").string(),
                                   tuf_js.node.string(),
                                   (work / "client.js").string(),
                                   tuf_js.module.string(),
                                   client.metadata.string(),
                                   client.metadata_url,
                                   client.targets_url,
                                   client.targets.string()};
  args.insert(args.end(), targets.begin(), targets.end());
  const ProcessResult run = run_process("/usr/bin/env", args);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  std::istringstream lines(run.out);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    const json::Value entry = json::parse(line);
    const std::string& step = entry.at("step").as_string();
    const json::Value* error = entry.find("error");
    ++count;
    if (step == "refresh") {
      if (error != nullptr) verdict.refresh_error = error->as_string();
    } else if (error != nullptr) {
      // A step other than the refresh must be a requested target; the script's own "guard" and
      // "script" errors therefore fail the test here.
      EXPECT_NE(std::find(targets.begin(), targets.end(), step), targets.end()) << line;
      verdict.target_errors[step] = error->as_string();
    }
  }
  // The script stops after a failed refresh, giving one line; otherwise three targets give four
  // lines. A missing line shows that the script ended early.
  EXPECT_EQ(count, verdict.refresh_error ? 1 : 1 + targets.size()) << run.out << run.err;
  verdict.stored = files_under(client.targets);
  verdict.metadata = files_under(client.metadata);
  return verdict;
}

}  // namespace beta::test
