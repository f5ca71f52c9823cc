#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "support/client_tree.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/temp_dir.h"

// End-to-end fixtures: a signed repository made with the keys the test build
// of the program was provisioned with, served over HTTPS on the fixed port
// that build names.
namespace beta::test {

// The files of one release, by release path, and the document listing them.
struct ReleaseSpec {
  std::vector<std::pair<std::string, std::string>> files;  // path, content
  std::int64_t version = 1;
  json::Object extra;  // members added to the document after Files

  // Returns the six files every release needs and one ordinary file.
  static ReleaseSpec standard();
  // Returns release 1 (standard() and Data/Old.txt) and release 2, which
  // changes vto.exe and Data/Pack03.hf, adds Data/New.txt and drops Old.txt.
  static std::pair<ReleaseSpec, ReleaseSpec> transition();
  // Returns the release document: Channel, Version, Files, then `extra`.
  json::Value manifest() const;
  // Writes every file under `client`.
  void write_client(const std::filesystem::path& client) const;
  // Sum of the sizes of all files.
  std::uint64_t total_size() const;
  // The files by path, as client_files reads a client that holds exactly them.
  Tree tree() const { return {files.begin(), files.end()}; }
};

// Deterministic bytes that no two seeds share.
std::string noise(std::size_t n, std::uint64_t seed);
// Gives the row of `path` in the release document `doc` a block map of 1 MiB
// blocks of `content`.
void add_block_map(json::Value& doc, const std::string& path, const std::string& content);

class E2eRepository {
 public:
  // Loads the provisioned keys and serves an empty document root.
  E2eRepository();

  RepoBuilder& builder() { return builder_; }
  HttpsServer& server() { return *server_; }
  const std::filesystem::path& docroot() const { return docroot_.path(); }

  // Lists release.json (`release_bytes`, or the release's document written
  // compact) and every file as client/<path>, signs new targets, snapshot and
  // timestamp versions, and publishes them.
  void publish(const ReleaseSpec& release, std::optional<std::string> release_bytes = {});
  // Publishes the builder's current state as it stands.
  void publish_as_is();

 private:
  TempDir docroot_;
  RepoBuilder builder_;
  std::set<std::string> listed_;
  std::unique_ptr<HttpsServer> server_;
};

class WindowsBuild;
class WineTempDir;

// A program and its arguments, as run_process and ChildProcess take them.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// The scenarios drive one of two programs: this build's, or, in a test
// process started with BETA_E2E_PROGRAM=windows (ctest's second registration
// of the same tests, label windows-e2e), the Windows build's named by
// BETA_WIN_BUILD_DIR, under Wine. Everything below takes the choice from
// there, so a scenario reads the same for both.

// Returns the Windows build the scenarios drive, or null when they drive
// this build's program.
const WindowsBuild* windows_target();

// Returns the command that runs the test build of the program (`variant`
// "e2e", or "badroot" for the build whose root breaks the owners' policy)
// with `args`. For the Windows program every argument that names a path on
// its drive C: is given in that drive's form, as a launcher passes it.
Command guard_command(const std::vector<std::string>& args, const std::string& variant = "e2e");

// Runs guard_command(args, variant) in `cwd` (the current directory when
// empty). The Windows program's output must end every line with CR LF, which
// is checked here for every run (a test failure otherwise); its text is then
// returned with LF, so a scenario compares it as the POSIX program writes it.
ProcessResult run_guard(const std::vector<std::string>& args, const std::string& variant = "e2e",
                        const std::filesystem::path& cwd = {}, Stdout out = Stdout::captured);

// Returns `path` as the program names it in its output: itself, or in the
// drive-letter form for the Windows program.
std::string shown_path(const std::filesystem::path& path);
// Returns the path on this side of a path the program printed.
std::filesystem::path local_path(const std::string& shown);

// A fresh directory the program can be given, removed with all its contents
// when the object goes away: a TempDir, or for the Windows program a
// directory on its drive C:.
class E2eDir {
 public:
  E2eDir();
  ~E2eDir();
  E2eDir(const E2eDir&) = delete;
  E2eDir& operator=(const E2eDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::unique_ptr<TempDir> posix_;
  std::unique_ptr<WineTempDir> wine_;
  std::filesystem::path path_;
};

// The `root` member of an activation journal of the client root `root`, as
// the driven program writes it: its absolute path as the program names it,
// upper-cased.
std::string activation_root(const std::filesystem::path& root);

// The sealed record `.launcher/<name>` of the client root `root`, read and
// written as the program does it: with this build's sealing, or for the
// Windows program with the data-protection service, through the Windows
// test program sealed_record under Wine. read_record returns absent where
// read_sealed does; both fail the test on any refusal.
std::optional<json::Value> read_record(const std::filesystem::path& root, const std::string& name);
void write_record(const std::filesystem::path& root, const std::string& name, const json::Value& value);

}  // namespace beta::test

namespace beta::test {

// What the program writes to standard error when no root is provisioned, and
// for a command line without --state; every line ends with `eol` ("\n" on
// POSIX, "\r\n" on Windows).
std::string unprovisioned_error(std::string_view eol);
std::string missing_state_error(std::string_view eol);
// The result line of a verify or repair, without its line end: the release's
// document, the `changed` rows and the metrics.
std::string verify_result(const json::Value& manifest, const json::Array& changed, std::uint64_t hashed,
                          std::uint64_t hits, std::uint64_t checked);

// The Windows build of the program run under Wine, for the tests that check
// it from this side with the server, repository and client trees made here.
class WindowsBuild {
 public:
  // The Windows build tree named by BETA_WIN_BUILD_DIR; none when unset.
  static std::optional<WindowsBuild> from_environment();
  explicit WindowsBuild(std::filesystem::path tree);

  // Runs `relative` (".exe" added) of the tree with `args` under Wine, in
  // the prefix `wine-e2e` of the tree, made on first use before any run.
  ProcessResult run(const std::string& relative, const std::vector<std::string>& args) const;
  // The tree's tests/e2e/beta-guard.exe, provisioned as run_guard's program.
  ProcessResult run_guard(const std::vector<std::string>& args) const { return run("tests/e2e/beta-guard", args); }
  // The command run() runs, for a caller that starts it itself.
  Command command(const std::string& relative, const std::vector<std::string>& args) const;

  // The prefix's drive C:, where the trees the program is given are made:
  // Wine shows the root of drive Z: (the build machine's root) as a reparse
  // point, which the program refuses above a client root.
  std::filesystem::path drive_c() const { return prefix_ / "drive_c"; }
  // `path`, under drive_c(), as the Windows program names it (C:\...).
  std::string windows_path(const std::filesystem::path& path) const;
  // Makes the prefix when it is not there yet.
  void boot() const;

  // `relative` (".exe" added) of the tree as the Windows program names it,
  // on drive Z: (the build machine's root).
  std::string program_path(const std::string& relative) const;
  // As run, with `env` ("NAME=value") added to the environment it passes.
  ProcessResult run_with(const std::vector<std::string>& env, const std::string& relative,
                         const std::vector<std::string>& args) const;
  // Runs the Windows program `exe` (a path on this side) as run does.
  ProcessResult run_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) const;
  // Starts `relative` as run does, without waiting: its standard output is
  // read line by line.
  std::unique_ptr<ChildProcess> start(const std::string& relative, const std::vector<std::string>& args) const;
  // Ends the Windows process `pid` of the prefix's session (taskkill /f).
  void terminate(std::int64_t pid) const;

 private:
  // The `env` arguments that run the Windows program `exe` with `args`.
  std::vector<std::string> program_command(const std::filesystem::path& exe,
                                           const std::vector<std::string>& args) const;
  std::filesystem::path exe(const std::string& relative) const { return tree_ / (relative + ".exe"); }

  // `env` arguments that run `program` in the prefix, quietly.
  std::vector<std::string> wine_command(const std::string& program) const;

  std::filesystem::path tree_;
  std::filesystem::path prefix_;
};

// A fresh directory on the Windows program's drive C:, removed with all its
// contents when the object goes away.
class WineTempDir {
 public:
  explicit WineTempDir(const WindowsBuild& windows);
  ~WineTempDir();
  WineTempDir(const WineTempDir&) = delete;
  WineTempDir& operator=(const WineTempDir&) = delete;

  // The directory as this side sees it, and `rel` under it as the program does.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  std::string windows(const std::filesystem::path& rel) const { return windows_.windows_path(path_ / rel); }

 private:
  const WindowsBuild& windows_;
  std::filesystem::path path_;
};

}  // namespace beta::test
