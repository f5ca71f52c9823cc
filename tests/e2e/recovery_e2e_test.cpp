// Crash recovery as the real program's first step, before any request.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "beta_install/activation_record.h"
#include "beta_install/sealed_record.h"
#include "platform/sha256.h"
#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::ReleaseSpec;

class RecoveryE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.publish(release);
    release.write_client(client());
  }
  test::ProcessResult run(const std::string& action) {
    return test::run_guard({action, "--client", client().string(), "--state", (dir / "state").string()});
  }
  fs::path client() const { return dir / "client"; }
  // Returns the "prepared" journal of an activation of release 2 with `files`.
  ActivationRecord prepared(const std::string& id, std::vector<ActivationChange> files) const {
    ActivationRecord record;
    record.root = test::activation_root(client());
    record.id = id;
    record.phase = "prepared";
    record.version = 2;
    record.stage = "release-" + std::string(64, 'e');
    record.files = std::move(files);
    return record;
  }

  test::E2eDir dir;
  test::E2eRepository repo;
  ReleaseSpec release = ReleaseSpec::standard();
};

TEST_F(RecoveryE2e, AnUnfinishedLegacyJournalOfThisClientRefusesEveryActionBeforeAnyRequest) {
  test::write_file(dir / ".beta-activation.json",
                   R"({"client": "client", "staged": ".beta-staging/release-7", "backup": )"
                   R"("client-backup-20240101120000-0a1b2c3d", "phase": "old-backed-up", "version": 7})");
  for (const char* action : {"verify", "repair", "stage", "activate"}) {
    SCOPED_TRACE(action);
    const auto r = run(action);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Interrupted legacy activation: recover before retrying\n");
  }
  EXPECT_EQ(repo.server().request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir / "state"));
}

TEST_F(RecoveryE2e, AnInterruptedActivationIsUndoneBeforeVerifying) {
  // An activation that had moved vto.exe into its rollback tree and put a new
  // one in its place when it stopped.
  const std::string id = "fedcba9876543210fedcba9876543210";
  const std::string& old_exe = release.files[4].second;
  ASSERT_EQ(release.files[4].first, "vto.exe");
  test::write_file(client() / ".launcher/rollback" / id / "vto.exe", old_exe);
  test::write_file(client() / "vto.exe", "the next release's vto.exe\n");
  const ActivationRecord record =
      prepared(id, {{"vto.exe", platform::sha256_hex(old_exe), platform::sha256_hex("the next release's vto.exe\n")}});
  test::write_record(client(), kActivationRecord, record.to_json());  // as the program seals it

  const auto r = run("verify");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("ChangedFiles":[],)"), std::string::npos) << r.out;
  EXPECT_EQ(test::read_file(client() / "vto.exe"), old_exe);
  EXPECT_FALSE(fs::exists(client() / ".launcher/rollback" / id));
  EXPECT_EQ(test::read_record(client(), kActivationRecord)->at("phase"), json::Value("rolled-back"));
}

TEST_F(RecoveryE2e, AJournalStuckOnAFolderInTheWayIsClosedAndTheClientVerifies) {
  // What an activation that tried to move a file onto a player's folder left
  // before such folders were refused up front: a "prepared" journal whose
  // created file never arrived, the folder in its place.
  fs::remove(client() / "Data/Pack03.hf");
  test::write_file(client() / "Data/Pack03.hf/mine.txt", "mine");
  const ActivationRecord record = prepared("00112233445566778899aabbccddeeff",
                                           {{"Data/Pack03.hf", std::nullopt, platform::sha256_hex(release.files[3].second)}});
  test::write_record(client(), kActivationRecord, record.to_json());

  const auto r = run("verify");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("ChangedFiles":[{"Path":"Data/Pack03.hf",)"), std::string::npos) << r.out;
  EXPECT_EQ(test::read_file(client() / "Data/Pack03.hf/mine.txt"), "mine");
  EXPECT_EQ(test::read_record(client(), kActivationRecord)->at("phase"), json::Value("rolled-back"));
  EXPECT_EQ(run("stage").exit_status, 0);
}

}  // namespace
}  // namespace beta
