// The real program on a client that was copied, restored from a backup or
// moved to another file system after an earlier release was installed and
// verified: its sealed records (the remembered release, the integrity cache)
// travel with it, so the next release is verified, staged and activated where
// the client now stands, and the remembered release still names the obsolete
// file that activation deletes. Records sealed by an earlier build open too and
// are written back in the current form.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "beta_cache/protect.h"
#include "beta_install/activation_record.h"
#include "beta_install/manifest_id.h"
#include "platform/seal_key.h"
#include "platform/sealing.h"
#include "support/client_tree.h"
#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::client_files;
using test::ReleaseSpec;

// A fresh directory on the memory file system /dev/shm, removed with all its
// contents when the object goes away.
class MemoryDir {
 public:
  MemoryDir() {
    std::string name = "/dev/shm/relocated-client-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~MemoryDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

dev_t device_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs a system tool as a player's shell would, and fails the test when it fails.
void shell(const std::string& program, const std::vector<std::string>& args) {
  const test::ProcessResult r = test::run_process(program, args);
  ASSERT_EQ(r.exit_status, 0) << program << ": " << r.err;
}

struct Relocation {
  const char* name;  // the test's name
  // Puts the client at `client` somewhere else the way a player would, using
  // `scratch` (on the same file system) and `memory` (on another) as needed;
  // returns where it now stands.
  std::function<fs::path(const fs::path& client, const fs::path& scratch, const fs::path& memory)> relocate;
};

const Relocation kRelocations[] = {
    // Copied with cp -a to a new folder.
    {"Copied",
     [](const fs::path& client, const fs::path& scratch, const fs::path&) {
       shell("/bin/cp", {"-a", client.string(), (scratch / "copy").string()});
       return scratch / "copy";
     }},
    // Restored over its old path from a backup: a new directory at the same path.
    {"RestoredAtItsOldPath",
     [](const fs::path& client, const fs::path& scratch, const fs::path&) {
       // The restore is unpacked beside the client before the old folder
       // goes, so the folder at the old path is surely another directory.
       shell("/bin/cp", {"-a", client.string(), (scratch / "backup").string()});
       shell("/bin/cp", {"-a", (scratch / "backup").string(), (scratch / "restoring").string()});
       const ino_t before = inode_of(client);
       fs::remove_all(client);
       fs::rename(scratch / "restoring", client);
       EXPECT_NE(inode_of(client), before);
       return client;
     }},
    // Moved to another file system, which mv does by copying and deleting.
    {"MovedToAnotherFileSystem",
     [](const fs::path& client, const fs::path&, const fs::path& memory) {
       shell("/bin/mv", {client.string(), (memory / "client").string()});
       EXPECT_NE(device_of(memory), device_of(client.parent_path()));
       return memory / "client";
     }},
};

// Release 1, with an executable that release 2 no longer has, installed and
// verified; then release 2, which changes vto.exe.
class RelocatedClientE2e : public ::testing::Test {
 protected:
  test::ProcessResult run(const std::vector<std::string>& extra, const fs::path& client) {
    std::vector<std::string> args{extra.front(), "--client", client.string(), "--state", (dir / "state").string()};
    args.insert(args.end(), extra.begin() + 1, extra.end());
    return test::run_guard(args);
  }

  // Installs and verifies release 1 at `client`: the verify remembers it in
  // installed.dat and seals the integrity cache.
  void install_release_one(const fs::path& client) {
    ReleaseSpec old_release = ReleaseSpec::standard();
    old_release.files.emplace_back("Data/Old.dll", "only in release 1\n");
    repo.publish(old_release);
    old_release.write_client(client);
    const auto remembered = run({"verify"}, client);
    ASSERT_EQ(remembered.exit_status, 0) << remembered.err;
    ASSERT_TRUE(fs::exists(client / ".launcher/installed.dat"));
    ASSERT_TRUE(fs::exists(client / ".launcher/integrity.dat"));
  }

  // Publishes release 2 and takes `client` to it through verify, stage and
  // activate, then verifies it clean.
  void update_to_release_two(const fs::path& client) {
    ReleaseSpec new_release = ReleaseSpec::standard();
    new_release.version = 2;
    for (auto& [path, content] : new_release.files)
      if (path == "vto.exe") content = "changed " + content;
    repo.publish(new_release);

    // The leftover executable passes the scan only as a file of the
    // remembered release, so a verify that reports it opened the record.
    const auto verified = run({"verify"}, client);
    ASSERT_EQ(verified.exit_status, 0) << verified.err;
    EXPECT_NE(verified.out.find("\"Path\":\"vto.exe\""), std::string::npos) << verified.out;
    EXPECT_NE(verified.out.find("\"Path\":\"Data/Old.dll\""), std::string::npos) << verified.out;

    const auto staged = run({"stage"}, client);
    ASSERT_EQ(staged.exit_status, 0) << staged.err;
    const fs::path candidate = client / ".launcher/staging" / ("release-" + manifest_id(new_release.manifest()));
    const auto activated = run({"activate", "--staged", candidate.string()}, client);
    ASSERT_EQ(activated.exit_status, 0) << activated.err;
    EXPECT_EQ(activated.err, "");
    EXPECT_EQ(client_files(client), new_release.tree());

    const auto clean = run({"verify"}, client);
    ASSERT_EQ(clean.exit_status, 0) << clean.err;
    EXPECT_NE(clean.out.find("\"ChangedFiles\":[]"), std::string::npos) << clean.out;
  }

  test::E2eDir dir;
  test::E2eRepository repo;
};

class RelocationE2e : public RelocatedClientE2e, public ::testing::WithParamInterface<Relocation> {
 protected:
  MemoryDir memory;
};

TEST_P(RelocationE2e, VerifiesStagesAndActivatesWhereItNowStands) {
  ASSERT_FALSE(memory.path().empty()) << "no directory could be made in /dev/shm";
  const fs::path original = dir / "client";
  ASSERT_NO_FATAL_FAILURE(install_release_one(original));
  fs::create_directory(dir / "scratch");
  const fs::path client = GetParam().relocate(original, dir / "scratch", memory.path());
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(fs::exists(client / ".launcher/installed.dat"));
  ASSERT_NO_FATAL_FAILURE(update_to_release_two(client));
}

// A client whose records an earlier build sealed, bound to the client root's
// identity as well, keeps working, and the records it writes next are of the
// current form: a copy made after that keeps working too.
// Seals `text` as an earlier build sealed the record `name` of `client`.
void write_earlier_record(const fs::path& client, const char* name, const std::string& text) {
  const std::optional<platform::SealKey> key = platform::read_seal_key(platform::default_seal_key_dir());
  ASSERT_TRUE(key);
  const std::string key_bytes(key->begin(), key->end());
  test::write_file(client / ".launcher" / name,
                   test::documented_envelope(key_bytes, text, platform::kEarlierSealVersion,
                                             platform::current_user_id(), test::earlier_file_binding(client, name)));
}

TEST_F(RelocatedClientE2e, RecordsOfAnEarlierBuildOpenAndAreRewrittenInTheCurrentForm) {
  const fs::path client = dir / "client";
  ASSERT_NO_FATAL_FAILURE(install_release_one(client));
  for (const char* name : {"installed.dat", "integrity.dat"}) {
    const fs::path file = client / ".launcher" / name;
    const std::string text = platform::Sealer().unseal(test::read_file(file), sealed_file_binding(name));
    ASSERT_NO_FATAL_FAILURE(write_earlier_record(client, name, text));
  }

  ASSERT_NO_FATAL_FAILURE(update_to_release_two(client));
  for (const char* name : {"installed.dat", "integrity.dat"})
    EXPECT_EQ(test::read_file(client / ".launcher" / name).substr(0, 4), std::string("BGS\x03", 4)) << name;

  shell("/bin/cp", {"-a", client.string(), (dir / "copy").string()});
  const auto copied = run({"verify"}, dir / "copy");
  ASSERT_EQ(copied.exit_status, 0) << copied.err;
  EXPECT_NE(copied.out.find("\"ChangedFiles\":[]"), std::string::npos) << copied.out;
}

// Records an earlier build sealed that nothing would write again soon (a
// finished journal, the remembered release of a client that does not verify
// clean) are made current by the next action in place, so a copy made after
// it opens them.
TEST_F(RelocatedClientE2e, RecordsOfAnEarlierBuildThatStayUnwrittenAreMadeCurrentByTheNextAction) {
  const fs::path client = dir / "client";
  ASSERT_NO_FATAL_FAILURE(install_release_one(client));
  const std::string installed = platform::Sealer().unseal(test::read_file(client / ".launcher/installed.dat"),
                                                          sealed_file_binding("installed.dat"));
  ASSERT_NO_FATAL_FAILURE(write_earlier_record(client, "installed.dat", installed));
  json::Object journal;
  journal.push_back({"schema", 1});
  journal.push_back({"root", activation_root_text(client)});
  journal.push_back({"id", std::string(32, 'a')});
  journal.push_back({"phase", "rolled-back"});
  journal.push_back({"files", json::Array()});
  ASSERT_NO_FATAL_FAILURE(
      write_earlier_record(client, "activation.dat", json::dump(journal, json::Separators::spaced)));
  test::write_file(client / "vto.exe", "a player's change\n");  // verify is not clean: nothing is remembered

  const auto in_place = run({"verify"}, client);
  ASSERT_EQ(in_place.exit_status, 0) << in_place.err;
  EXPECT_NE(in_place.out.find("\"Path\":\"vto.exe\""), std::string::npos) << in_place.out;
  for (const char* name : {"installed.dat", "activation.dat"})
    EXPECT_EQ(test::read_file(client / ".launcher" / name).substr(0, 4), std::string("BGS\x03", 4)) << name;

  shell("/bin/cp", {"-a", client.string(), (dir / "copy").string()});
  const auto copied = run({"verify"}, dir / "copy");
  ASSERT_EQ(copied.exit_status, 0) << copied.err;
  EXPECT_NE(copied.out.find("\"Path\":\"vto.exe\""), std::string::npos) << copied.out;
}

void PrintTo(const Relocation& relocation, std::ostream* out) { *out << relocation.name; }

INSTANTIATE_TEST_SUITE_P(Relocations, RelocationE2e, ::testing::ValuesIn(kRelocations),
                         [](const ::testing::TestParamInfo<Relocation>& param) { return param.param.name; });

}  // namespace
}  // namespace beta
