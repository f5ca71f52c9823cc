// The sealed records the real program leaves in the workspace: each file is
// the system's sealing of the record's JSON text and nothing else (the
// data-protection service's blob on Windows, the program's own envelope on
// POSIX), and a record sealed by the program of the other system does not
// open: every action refuses it and leaves it for recovery.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "beta_cache/protect.h"
#include "beta_install/activation_record.h"
#include "beta_install/sealed_record.h"
#include "platform/sealing.h"
#include "platform/sha256.h"
#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::ReleaseSpec;

// What a sealed file of each system starts with: the service's blob version,
// 1 as 4 bytes little-endian (what follows is the service's own: Windows
// names its provider there, Wine writes "Wine Crypt32 ok"); the POSIX
// envelope's magic and version byte.
const std::string kDpapiHeader("\x01\x00\x00\x00", 4);
const std::string kPosixHeader("BGS\x03", 4);

// Runs `action` on `client` with `state`: the driven Windows program, or this
// build's beside it.
test::ProcessResult run_on(const std::string& action, const fs::path& client, const fs::path& state,
                           bool windows_program) {
  const std::vector<std::string> args{action, "--client", client.string(), "--state", state.string()};
  if (!windows_program) return test::run_process(test::built_program("tests/e2e/beta-guard"), args);
  return test::run_guard(args);
}

// A client of the standard release with an interrupted activation's journal,
// sealed for the driven program, or for this build's when `posix_program`:
// the next action rolls it back and seals the journal as "rolled-back".
void plant_interrupted_activation(const fs::path& client, const ReleaseSpec& release, bool posix_program = false) {
  const std::string id = "fedcba9876543210fedcba9876543210";
  const std::string& old_exe = release.files[4].second;  // vto.exe
  test::write_file(client / ".launcher/rollback" / id / "vto.exe", old_exe);
  test::write_file(client / "vto.exe", "the next release's vto.exe\n");
  ActivationRecord record;
  record.root = posix_program ? activation_root_text(client) : test::activation_root(client);
  record.id = id;
  record.phase = "prepared";
  record.version = 2;
  record.stage = "release-" + std::string(64, 'e');
  record.files = {{"vto.exe", platform::sha256_hex(old_exe), platform::sha256_hex("the next release's vto.exe\n")}};
  if (posix_program)
    write_sealed(client, kActivationRecord, record.to_json());
  else
    test::write_record(client, kActivationRecord, record.to_json());
}

class SealedRecordsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.publish(release);
    release.write_client(client());
  }
  fs::path client() const { return dir / "client"; }
  // The bytes sealed in the record file `name` of the client, opened as the
  // driven program's system opens them.
  std::string unsealed(const std::string& name) const {
    const fs::path file = client() / ".launcher" / name;
    if (const test::WindowsBuild* windows = test::windows_target()) {
      const auto r = windows->run("tests/programs/sealed_record", {"unprotect", windows->windows_path(file)});
      EXPECT_EQ(r.exit_status, 0) << r.err;
      return r.out;
    }
    return protect_file_text(file, name);
  }
  static std::string protect_file_text(const fs::path& file, const std::string& name) {
    return platform::Sealer().unseal(test::read_file(file), sealed_file_binding(name));
  }

  test::E2eDir dir;
  test::E2eRepository repo;
  ReleaseSpec release = ReleaseSpec::standard();
};

TEST_F(SealedRecordsE2e, EachRecordIsTheSystemsSealingOfItsJsonText) {
  plant_interrupted_activation(client(), release);
  const auto r = test::run_guard({"verify", "--client", client().string(), "--state", (dir / "state").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_NE(r.out.find(R"("ChangedFiles":[],)"), std::string::npos) << r.out;  // rolled back, then remembered

  const std::string& header = test::windows_target() != nullptr ? kDpapiHeader : kPosixHeader;
  const struct {
    const char* name;
    json::Separators form;  // the cache's own text is compact, the records' spaced
  } records[] = {{"installed.dat", json::Separators::spaced},
                 {"activation.dat", json::Separators::spaced},
                 {"integrity.dat", json::Separators::compact}};
  for (const auto& record : records) {
    SCOPED_TRACE(record.name);
    const std::string bytes = test::read_file(client() / ".launcher" / record.name);
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    const std::string text = unsealed(record.name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(bytes.find(text.substr(0, 16)), std::string::npos) << "the text is in the file as it is";
    EXPECT_EQ(json::dump(json::parse(text), record.form), text);
    const std::string_view name = record.name;
    if (name == "installed.dat") {
      EXPECT_EQ(json::parse(text), release.manifest());
    } else if (name == "activation.dat") {
      EXPECT_EQ(json::parse(text).at("phase"), json::Value("rolled-back"));
    }
  }
}

// Needs both programs: the Windows one driven, the POSIX one beside it.
TEST_F(SealedRecordsE2e, ARecordOfTheOtherSystemsProgramDoesNotOpen) {
  if (test::windows_target() == nullptr) GTEST_SKIP() << "needs the Windows program beside this build's";
  test::TempDir posix;
  release.write_client(posix / "client");
  plant_interrupted_activation(posix / "client", release, /*posix_program=*/true);
  plant_interrupted_activation(client(), release);
  for (const bool windows_program : {false, true}) {
    const fs::path root = windows_program ? client() : posix / "client";
    const auto r = run_on("verify", root, root.parent_path() / "state", windows_program);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }

  // Each record swapped for the other program's, one at a time.
  for (const char* name : {"installed.dat", "activation.dat"}) {
    const fs::path windows_file = client() / ".launcher" / name;
    const fs::path posix_file = posix / "client/.launcher" / name;
    const std::string windows_bytes = test::read_file(windows_file), posix_bytes = test::read_file(posix_file);
    test::write_file(windows_file, posix_bytes);
    test::write_file(posix_file, windows_bytes);
    for (const bool windows_program : {false, true}) {
      SCOPED_TRACE(std::string(name) + (windows_program ? " on Windows" : " on POSIX"));
      const fs::path root = windows_program ? client() : posix / "client";
      const std::string held = test::read_file(root / ".launcher" / name);
      const auto r = run_on("verify", root, root.parent_path() / "state", windows_program);
      EXPECT_EQ(r.exit_status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Unreadable updater record; preserve it for recovery\n");
      EXPECT_EQ(test::read_file(root / ".launcher" / name), held);
    }
    test::write_file(windows_file, windows_bytes);
    test::write_file(posix_file, posix_bytes);
  }
}

}  // namespace
}  // namespace beta
