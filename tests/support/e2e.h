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
  // Returns the release document: Channel, Version, Files, then `extra`.
  json::Value manifest() const;
  // Writes every file under `client`.
  void write_client(const std::filesystem::path& client) const;
  // Sum of the sizes of all files.
  std::uint64_t total_size() const;
  // The files by path, as client_files reads a client that holds exactly them.
  Tree tree() const { return {files.begin(), files.end()}; }
};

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

// Runs the test build of the program (`variant` "e2e", or "badroot" for the
// build whose root breaks the owners' policy) with `args`.
ProcessResult run_guard(const std::vector<std::string>& args, const std::string& variant = "e2e",
                        const std::filesystem::path& cwd = {}, Stdout out = Stdout::captured);

}  // namespace beta::test
