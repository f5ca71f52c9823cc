// The provisioned Windows program's verify under Wine, against the HTTPS test
// server and a signed repository made on this side: its result line, with
// CR LF, and what it remembers in the client.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::ReleaseSpec;

class WindowsVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!windows) GTEST_SKIP() << "BETA_WIN_BUILD_DIR names no Windows build";
    dir.emplace(*windows);
    repo.publish(release);
    release.write_client(client());
  }
  test::ProcessResult verify() const {
    return windows->run_guard({"verify", "--client", dir->windows("client"), "--state", dir->windows("state")});
  }
  fs::path client() const { return *dir / "client"; }

  const std::optional<test::WindowsBuild> windows = test::WindowsBuild::from_environment();
  std::optional<test::WineTempDir> dir;
  test::E2eRepository repo;
  ReleaseSpec release = ReleaseSpec::standard();
};

TEST_F(WindowsVerify, ACleanClientPrintsTheReleaseAndIsRemembered) {
  const auto r = verify();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Every file hashed: Wine gives no file stamps to trust.
  EXPECT_EQ(r.out, test::verify_result(release.manifest(), {}, release.total_size(), 0, release.files.size()) +
                       "\r\n");
  EXPECT_TRUE(fs::is_regular_file(client() / ".launcher/installed.dat"));
  EXPECT_EQ(test::read_file(client() / ".launcher/guard.lock"), "0");
}

TEST_F(WindowsVerify, ReportsAFileChangedInPlaceAndRemembersNothing) {
  std::string altered = release.files[3].second;  // Data/Pack03.hf, same size
  altered[0] = 'X';
  test::write_file(client() / "Data/Pack03.hf", altered);
  const auto r = verify();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const json::Array rows = release.manifest().at("Files").as_array();
  EXPECT_EQ(r.out, test::verify_result(release.manifest(), {rows[3]}, release.total_size(), 0,
                                       release.files.size()) +
                       "\r\n");
  EXPECT_FALSE(fs::exists(client() / ".launcher/installed.dat"));
}

}  // namespace
}  // namespace beta
