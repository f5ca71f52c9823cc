// The real program on a client whose names differ from the release's only in
// letter case, as a player's copy or another tool may spell them: the live
// file is the release's file, verified and staged as it stands, and replaced
// in the folder as the client spells it, with no second folder or file beside
// it. Where the file system tells letter case apart two
// live names can share one path key, which the POSIX program refuses; the
// Windows program sees one file under either name and refuses nothing. And
// `--staged` is compared as the system compares paths.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "beta_install/manifest_id.h"
#include "support/client_tree.h"
#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::ReleaseSpec;

// `release`'s files under the client's spelling of the folder Data (DATA)
// and of the file `file` (`spelled`).
test::Tree respelled(const ReleaseSpec& release, const std::string& file, const std::string& spelled) {
  test::Tree tree;
  for (auto [path, content] : release.files) {
    if (path.starts_with("Data/")) path.replace(0, 4, "DATA");
    if (path == file) path = spelled;
    tree.emplace(path, content);
  }
  return tree;
}

// Release 1 installed with the folder Data spelled DATA, vto.exe as VTO.EXE
// and VTO Launcher.exe as vto launcher.EXE; release 2 (vto.exe and
// Data/Pack03.hf changed, Data/New.txt added, Data/Old.txt dropped) published.
class LetterCaseE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(old_release, new_release) = ReleaseSpec::transition();
    repo.publish(old_release);
    old_release.write_client(client());
    fs::rename(client() / "Data", client() / "DATA");
    fs::rename(client() / "vto.exe", client() / "VTO.EXE");
    fs::rename(client() / "VTO Launcher.exe", client() / "vto launcher.EXE");
  }
  test::ProcessResult run(const std::vector<std::string>& extra) {
    std::vector<std::string> args{extra.front(), "--client", client().string(), "--state", (dir / "state").string()};
    args.insert(args.end(), extra.begin() + 1, extra.end());
    return test::run_guard(args);
  }
  fs::path client() const { return dir / "client"; }
  std::string candidate_name() const { return "release-" + manifest_id(new_release.manifest()); }
  // Publishes release 2 and stages it.
  void stage_release_two() {
    repo.publish(new_release);
    const auto staged = run({"stage"});
    ASSERT_EQ(staged.exit_status, 0) << staged.err;
  }

  test::E2eDir dir;
  test::E2eRepository repo;
  ReleaseSpec old_release;
  ReleaseSpec new_release;
};

TEST_F(LetterCaseE2e, AFileSpelledOtherwiseIsVerifiedStagedAndReplacedUnderItsOwnSpelling) {
  const auto verified = run({"verify"});
  ASSERT_EQ(verified.exit_status, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  EXPECT_EQ(
      verified.out,
      test::verify_result(old_release.manifest(), {}, old_release.total_size(), 0, old_release.files.size()) + "\n");

  ASSERT_NO_FATAL_FAILURE(stage_release_two());
  const auto activated = run({"activate", "--staged", (client() / ".launcher/staging" / candidate_name()).string()});
  ASSERT_EQ(activated.exit_status, 0) << activated.err;
  EXPECT_EQ(activated.err, "");
  // Each changed file replaced, the new one added in the folder as the client
  // spells it, the dropped one gone; a replaced file takes the release's
  // name, one left alone keeps the client's.
  EXPECT_EQ(test::client_files(client()), respelled(new_release, "VTO Launcher.exe", "vto launcher.EXE"));
  const auto clean = run({"verify"});
  ASSERT_EQ(clean.exit_status, 0) << clean.err;
  EXPECT_NE(clean.out.find("\"ChangedFiles\":[]"), std::string::npos) << clean.out;
}

TEST_F(LetterCaseE2e, TwoLiveNamesOfOnePathKeyAreRefusedOnlyWhereTheSystemTellsThemApart) {
  // vto.exe beside VTO.EXE, as the build machine's file system can hold them
  // under Wine too; the Windows program opens either name as one file.
  test::write_file(client() / "vto.exe", "another vto.exe\n");
  const auto r = run({"verify"});
  if (test::windows_target() != nullptr) {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err == "Duplicate path key: VTO.EXE and vto.exe\n" ||
                r.err == "Duplicate path key: vto.exe and VTO.EXE\n")
        << r.err;
  }
}

TEST_F(LetterCaseE2e, AStagedPathSpelledOtherwiseIsTheCandidateWhereThePlatformIgnoresLetterCase) {
  ASSERT_EQ(run({"verify"}).exit_status, 0);
  ASSERT_NO_FATAL_FAILURE(stage_release_two());
  const test::Tree before = test::client_files(client());
  std::string upper_name = candidate_name();
  for (char& c : upper_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  if (test::windows_target() == nullptr) {
    // Another path on POSIX: the sibling activation's, which finds no candidate there.
    const auto r = run({"activate", "--staged", (client() / ".LAUNCHER/Staging" / candidate_name()).string()});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Candidate must be a sibling beta staging directory\n");
    EXPECT_EQ(test::client_files(client()), before);
    return;
  }
  // The candidate's name is compared exactly: the delta activation refuses it.
  const auto wrong = run({"activate", "--staged", (client() / ".LAUNCHER/STAGING" / upper_name).string()});
  EXPECT_EQ(wrong.exit_status, 2);
  EXPECT_EQ(wrong.err, "Wrong internal staged candidate\n");
  EXPECT_EQ(test::client_files(client()), before);

  const auto r = run({"activate", "--staged", (client() / ".LAUNCHER/Staging" / candidate_name()).string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out).at("BackupDirectory"), json::Value("None"));
  EXPECT_EQ(test::client_files(client()), respelled(new_release, "VTO Launcher.exe", "vto launcher.EXE"));
}

}  // namespace
}  // namespace beta
