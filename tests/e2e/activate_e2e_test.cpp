// The real program's `activate` after its `stage`: the client becomes the
// release exactly, the result names no backup directory, the receipt is
// written and the next `verify` is clean; a candidate left from an earlier
// release is refused with the client untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "beta_install/manifest_id.h"
#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::ReleaseSpec;

// Every regular file of the client outside its workspace.
std::map<std::string, std::string> client_files(const fs::path& client) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(client); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), client).generic_string();
    if (rel == ".launcher")
      it.disable_recursion_pending();
    else if (it->is_regular_file())
      tree[rel] = test::read_file(it->path());
  }
  return tree;
}

std::map<std::string, std::string> files_of(const ReleaseSpec& release) {
  return {release.files.begin(), release.files.end()};
}

class ActivateE2e : public ::testing::Test {
 protected:
  test::ProcessResult run(const std::vector<std::string>& extra) {
    std::vector<std::string> args{extra.front(), "--client", client().string(), "--state", (dir / "state").string()};
    args.insert(args.end(), extra.begin() + 1, extra.end());
    return test::run_guard(args);
  }
  json::Value publish(const ReleaseSpec& release) {
    repo.publish(release);
    return release.manifest();
  }
  fs::path candidate(const json::Value& doc) const {
    return client() / ".launcher/staging" / ("release-" + manifest_id(doc));
  }
  fs::path client() const { return dir / "client"; }

  test::TempDir dir;
  test::E2eRepository repo;
};

TEST_F(ActivateE2e, StagedReleaseIsInstalledAndVerifiesClean) {
  ReleaseSpec release = ReleaseSpec::standard();
  const json::Value doc = publish(release);
  release.write_client(client());
  test::write_file(client() / "vto.exe", "drifted");
  fs::remove(client() / "Data/Pack03.hf");

  const auto staged = run({"stage"});
  ASSERT_EQ(staged.exit_status, 0) << staged.err;
  const auto r = run({"activate", "--staged", candidate(doc).string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  json::Object expected;
  expected.push_back({"Manifest", doc});
  expected.push_back({"ChangedFiles", json::Array{}});
  expected.push_back({"BackupDirectory", "None"});
  EXPECT_EQ(r.out, json::dump(expected, json::Separators::compact) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(client_files(client()), files_of(release));
  EXPECT_EQ(test::read_file(client() / ".launcher/last-update.json"),
            R"({"state": "installed", "changed": 2, "version": 1, "backupRetained": false})");
  EXPECT_FALSE(fs::exists(candidate(doc)));
  EXPECT_FALSE(fs::exists(client() / ".launcher/activation.dat"));

  const auto verify = run({"verify"});
  ASSERT_EQ(verify.exit_status, 0) << verify.err;
  EXPECT_NE(verify.out.find("\"ChangedFiles\":[]"), std::string::npos) << verify.out;
}

TEST_F(ActivateE2e, ACandidateOfAnEarlierReleaseIsRefused) {
  ReleaseSpec release = ReleaseSpec::standard();
  const json::Value first = publish(release);
  release.write_client(client());
  test::write_file(client() / "vto.exe", "drifted");
  ASSERT_EQ(run({"stage"}).exit_status, 0);

  release.version = 2;
  publish(release);
  const auto before = client_files(client());
  const auto r = run({"activate", "--staged", candidate(first).string()});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Wrong internal staged candidate\n");
  EXPECT_EQ(client_files(client()), before);
}

}  // namespace
}  // namespace beta
