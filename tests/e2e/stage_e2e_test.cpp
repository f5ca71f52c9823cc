// The real program running `stage` up to where staging begins: the resumable
// fetcher made over the client's downloads directory, the first progress
// line, and a refresh whose small downloads go through the ordinary fetching.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFirstLine = "VTO_PROGRESS {\"Phase\": 0, \"Message\": \"Checking signed update metadata...\"}\n";

class StageE2e : public ::testing::Test {
 protected:
  test::ProcessResult stage() {
    return test::run_guard({"stage", "--client", client().string(), "--state", (dir / "state").string()});
  }
  fs::path client() const { return dir / "client"; }

  test::TempDir dir;
  test::E2eRepository repo;
};

TEST_F(StageE2e, WritesThePhaseZeroLineFirstAndRefreshesWithoutRanges) {
  const auto release = test::ReleaseSpec::standard();
  repo.publish(release);
  release.write_client(client());
  const auto r = stage();
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kFirstLine) + "The action 'stage' is not available in this build yet\n");
  EXPECT_TRUE(fs::is_directory(client() / ".launcher/downloads"));
  ASSERT_GT(repo.server().request_count(), 0u);
  for (const auto& request : repo.server().requests()) EXPECT_FALSE(request.header("Range")) << request.target;
}

TEST_F(StageE2e, ALinkedDownloadsDirectoryIsRefusedBeforeTheFirstLineAndAnyRequest) {
  repo.publish(test::ReleaseSpec::standard());
  fs::create_directories(client() / ".launcher");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", client() / ".launcher/downloads");
  const auto r = stage();
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "Reparse point: .launcher/downloads\n");
  EXPECT_EQ(repo.server().request_count(), 0u);
}

}  // namespace
}  // namespace beta
