#include "beta_guard/verification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "beta_guard/security_error.h"
#include "beta_install/installed_manifest.h"
#include "platform/sha256.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A client root with the six required files and a release listing them, plus
// a sealing key of the test's own.
class VerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Data/Pack01.pf", "Data/Pack01.hf", "Data/Pack03.pf", "Data/Pack03.hf", "vto.exe",
                          "VTO Launcher.exe", "Data/Config/options.txt"})
      add(p, std::string("content of ") + p);
  }

  // Writes `content` at release path `path` and lists it in the release.
  void add(const std::string& path, const std::string& content) {
    test::write_file(root() / path, content);
    json::Object row;
    row.push_back({"Path", path});
    row.push_back({"Size", static_cast<std::uint64_t>(content.size())});
    row.push_back({"Sha256", platform::sha256_hex(content)});
    files.push_back(row);
  }

  json::Value release() const {
    json::Object doc;
    doc.push_back({"Channel", "tangent-beta"});
    doc.push_back({"Version", 1});
    doc.push_back({"Files", files});
    return doc;
  }

  CacheSeams seams() const { return CacheSeams{platform::Sealer(t.path() / "key")}; }
  Verification verify(bool incremental) { return verify_files(root(), release(), incremental, seams()); }
  fs::path root() const { return t / "client"; }

  static std::vector<std::string> paths(const json::Array& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.at("Path").as_string());
    return out;
  }

  TempDir t;
  json::Array files;
};

TEST_F(VerificationTest, ACleanRepairHashesEveryByte) {
  std::uint64_t total = 0;
  for (const auto& r : files) total += static_cast<std::uint64_t>(*r.at("Size").as_int64());
  const Verification pass = verify(false);
  EXPECT_TRUE(pass.changed.empty());
  EXPECT_EQ(pass.metrics.hashed_bytes, total);
  EXPECT_EQ(pass.metrics.cache_hits, 0u);
  EXPECT_EQ(pass.metrics.checked_files, files.size());
  EXPECT_TRUE(fs::exists(root() / ".launcher/integrity.dat"));
  EXPECT_FALSE(fs::exists(root() / ".launcher/installed.dat"));  // remembering is the caller's step
}

TEST_F(VerificationTest, ReportsMissingResizedAndAlteredFiles) {
  fs::remove(root() / "vto.exe");
  test::write_file(root() / "Data/Pack01.hf", "a different length");
  std::string altered = test::read_file(root() / "Data/Pack03.hf");
  altered[0] ^= 1;
  test::write_file(root() / "Data/Pack03.hf", altered);

  const Verification pass = verify(true);
  EXPECT_EQ(paths(pass.changed), (std::vector<std::string>{"Data/Pack01.hf", "Data/Pack03.hf", "vto.exe"}));
  EXPECT_EQ(pass.metrics.checked_files, files.size() - 1);  // the missing file is not checked
  // The resized file is not hashed; the altered one is.
  std::uint64_t hashed = 0;
  for (const auto& r : files)
    if (r.at("Path").as_string() != "vto.exe" && r.at("Path").as_string() != "Data/Pack01.hf")
      hashed += static_cast<std::uint64_t>(*r.at("Size").as_int64());
  EXPECT_EQ(pass.metrics.hashed_bytes, hashed);
  // Rows come back whole, as published.
  EXPECT_EQ(pass.changed[0], files[1]);
}

TEST_F(VerificationTest, ReportsObsoleteFilesOfTheInstalledRelease) {
  json::Value installed = release();
  json::Object old_row;
  old_row.push_back({"Path", "Data/Old.dll"});
  old_row.push_back({"Size", 3});
  old_row.push_back({"Sha256", std::string(64, 'c')});
  installed.find("Files")->as_array().push_back(old_row);
  // Spelled in another case in the installed release: the same path key as a
  // current row, so not obsolete.
  installed.find("Files")->as_array()[6].set("Path", "data/config/OPTIONS.TXT");
  remember_manifest(root(), installed, seams().sealer);

  // Without the file, nothing is reported for it.
  EXPECT_TRUE(verify(true).changed.empty());

  // With it, the scan accepts the leftover executable and the pass reports it last.
  test::write_file(root() / "Data/Old.dll", "old");
  const Verification pass = verify(true);
  EXPECT_EQ(paths(pass.changed), std::vector<std::string>{"Data/Old.dll"});
}

TEST_F(VerificationTest, RefusesALeftoverExecutableWithoutAnInstalledRelease) {
  test::write_file(root() / "Data/Old.dll", "old");
  try {
    verify(true);
    ADD_FAILURE() << "accepted";
  } catch (const SecurityError& e) {
    EXPECT_STREQ(e.what(), "Unexpected executable or protected resource: Data/Old.dll");
  }
  // An installed record holding {} is the same as none.
  remember_manifest(root(), json::Object{}, seams().sealer);
  EXPECT_THROW(verify(true), SecurityError);
}

}  // namespace
}  // namespace beta
