// The real program, provisioned for tests, refreshing against a signed
// repository served over HTTPS: the state directory it leaves, the legacy
// root-cache forms it converts, and what it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/file_status.h"
#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::E2eRepository;
using test::ReleaseSpec;

// Each test gets its own directory and repository, with the client and the program's state side by
// side under `dir`. There is no SetUp, because several tests write the client or publish a
// particular release themselves before the first run.
class RefreshE2e : public ::testing::Test {
 protected:
  // Runs the program as a separate process, so a later call in the same test starts only from what
  // earlier runs left on disk in the state and client directories.
  test::ProcessResult verify() {
    return test::run_guard({"verify", "--client", client().string(), "--state", state().string()});
  }
  fs::path client() const { return dir / "client"; }
  fs::path state() const { return dir / "state"; }
  fs::path metadata() const { return state() / "metadata"; }

  // Publishes `release` and installs it in the client root.
  void publish_and_install(const ReleaseSpec& release = ReleaseSpec::standard()) {
    repo.publish(release);
    release.write_client(client());
  }

  test::E2eDir dir;
  E2eRepository repo;
};

// A count of 1 means the file has no second name. The tests use it to tell an independent copy
// from a hard link whose bytes would compare equal.
std::uint64_t links(const fs::path& p) { return platform::entry_status(p).link_count; }

TEST_F(RefreshE2e, AnEmptyStateEndsWithTheRootCacheHistoryAndRelease) {
  publish_and_install();
  const auto r = verify();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const fs::path history = metadata() / "root_history/1.root.json";
  ASSERT_TRUE(fs::is_regular_file(history));
  ASSERT_TRUE(fs::is_regular_file(metadata() / "root.json"));
  EXPECT_FALSE(fs::is_symlink(metadata() / "root.json"));
  EXPECT_EQ(links(history), 1u);
  EXPECT_EQ(links(metadata() / "root.json"), 1u);
  EXPECT_EQ(test::read_file(history), test::read_file(metadata() / "root.json"));
  EXPECT_EQ(test::read_file(history), repo.builder().root(1));
  EXPECT_TRUE(fs::is_regular_file(state() / "targets/release.json"));

  // A second run against an unchanged repository asks only for the next root
  // (absent) and the timestamp.
  const std::size_t before = repo.server().requests().size();
  // `before` was taken after the first run, so the entries from that index on belong to this run
  // alone.
  ASSERT_EQ(verify().exit_status, 0);
  const auto requests = repo.server().requests();
  // An assertion rather than an expectation, because the next two lines index the log at `before`
  // and `before + 1`.
  ASSERT_EQ(requests.size() - before, 2u);
  EXPECT_EQ(requests[before].target, "/metadata/2.root.json");
  EXPECT_EQ(requests[before + 1].target, "/metadata/timestamp.json");
}

TEST_F(RefreshE2e, FollowsARootRotatedToVersionThree) {
  publish_and_install();
  // Root 1 exists already, so two signings yield versions 2 and 3.
  for (int i = 0; i < 2; ++i) {
    repo.builder().role("timestamp").keys = repo.builder().role("targets").keys;  // keys stay shared
    repo.builder().sign_root();
  }
  // The first publish came before the new roots were signed, so the release is published again
  // with root 3 current.
  repo.publish(ReleaseSpec::standard());
  const auto r = verify();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The state directory is still empty here, so this single run has to fetch the whole chain and
  // keep each version in the history, not just the last one.
  for (int v = 1; v <= 3; ++v)
    EXPECT_EQ(test::read_file(metadata() / ("root_history/" + std::to_string(v) + ".root.json")),
              repo.builder().root(v));
  EXPECT_EQ(test::read_file(metadata() / "root.json"), repo.builder().root(3));
}

TEST_F(RefreshE2e, ConvertsTheLegacyRootCacheForms) {
  publish_and_install();
  ASSERT_EQ(verify().exit_status, 0);
  const fs::path cache = metadata() / "root.json";

  // A relative link to a history file, with Windows separators.
  fs::remove(cache);
  // On POSIX a backslash is an ordinary character in a file name, so the system cannot follow this
  // link to the history file. The run succeeds only if the program interprets the link's text
  // itself.
  fs::create_symlink("root_history\\1.root.json", cache);
  auto r = verify();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_FALSE(fs::is_symlink(cache));
  EXPECT_EQ(links(cache), 1u);

  // A hard link to its own history file.
  fs::remove(cache);
  // Both names now share one file with a link count of 2. After the run each must have a count of
  // 1, so the cache has become a separate file with the same bytes.
  fs::create_hard_link(metadata() / "root_history/1.root.json", cache);
  r = verify();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(links(cache), 1u);
  EXPECT_EQ(links(metadata() / "root_history/1.root.json"), 1u);
  EXPECT_EQ(test::read_file(cache), repo.builder().root(1));
}

TEST_F(RefreshE2e, RefusesUnsafeStateBeforeAnyRequest) {
  publish_and_install();
  // This clean run creates the metadata files that the cases below tamper with.
  ASSERT_EQ(verify().exit_status, 0);
  const fs::path cache = metadata() / "root.json";
  // The cases share one state directory, so each `undo` must bring back what its `plant` changed,
  // or the next case would fail for the wrong reason. Only root 1 was published, which is why
  // version 7 is missing from the history.
  const struct {
    const char* label;
    std::function<void()> plant;
    std::function<void()> undo;
    std::string error;
  } cases[] = {
      {"hard link elsewhere", [&] { fs::create_hard_link(metadata() / "timestamp.json", dir / "copy"); },
       [&] { fs::remove(dir / "copy"); }, "Hard link: metadata/timestamp.json"},
      {"link to a zero-padded version",
       [&] { fs::rename(cache, dir / "saved"); fs::create_symlink("root_history/01.root.json", cache); },
       [&] { fs::remove(cache); fs::rename(dir / "saved", cache); }, "Unsafe TUF root cache link"},
      {"link out of metadata",
       [&] { fs::rename(cache, dir / "saved"); fs::create_symlink("../root.json", cache); },
       [&] { fs::remove(cache); fs::rename(dir / "saved", cache); }, "Unsafe TUF root cache link"},
      {"link to a missing history file",
       [&] { fs::rename(cache, dir / "saved"); fs::create_symlink("root_history/7.root.json", cache); },
       [&] { fs::remove(cache); fs::rename(dir / "saved", cache); }, "Missing TUF root history"},
      {"third link of the root cache",
       [&] {
         // The history file, the cache and `third` become three names of one file. Two names,
         // cache and history, are the legacy form that is converted; the extra one outside the
         // metadata directory is what gets refused.
         fs::remove(cache);
         fs::create_hard_link(metadata() / "root_history/1.root.json", cache);
         fs::create_hard_link(cache, dir / "third");
       },
       [&] {
         fs::remove(dir / "third");
         fs::remove(cache);
         // Copied rather than linked, so the cache is again an independent file with a link count
         // of 1.
         fs::copy_file(metadata() / "root_history/1.root.json", cache);
       },
       "Unsafe TUF root cache hardlink"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.plant();
    const std::size_t before = repo.server().requests().size();
    const auto r = verify();
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_EQ(repo.server().requests().size(), before) << "a request went out before the refusal";
    // The checks above are expectations, which do not leave the loop on failure, so the state is
    // restored even then.
    c.undo();
  }
}

// Metadata and small targets go through the TUF client's own fetching, in
// staging as in every other action; a redirect there ends the run as a
// redirect of a ranged download does.
TEST_F(RefreshE2e, ARedirectOfAnyDownloadIsRefusedInEveryAction) {
  publish_and_install();
  // The redirect points back at the test's own server, so following it would leave an entry in the
  // request log that the last loop looks for.
  const std::string elsewhere = repo.server().url("/elsewhere");
  const std::string redirected[] = {"/metadata/timestamp.json", "/" + repo.builder().target_file("release.json")};
  for (const char* action : {"verify", "stage"}) {
    for (const std::string& path : redirected) {
      SCOPED_TRACE(std::string(action) + " " + path);
      // Starting from an empty state makes the run download everything again, so cached files
      // cannot keep it from reaching the redirected path.
      fs::remove_all(state());
      // Without this the timestamp redirect of the previous round would still be set and end the
      // run before it asked for release.json.
      repo.server().clear_faults();
      repo.server().set_fault(path, test::Fault::redirect(302, elsewhere));
      const auto r = test::run_guard({action, "--client", client().string(), "--state", state().string()});
      EXPECT_EQ(r.exit_status, 2);
      EXPECT_EQ(r.out, "");
      // Staging writes its first progress line before any request.
      const std::string first = std::string_view(action) == "stage"
                                    ? "VTO_PROGRESS {\"Phase\": 0, \"Message\": \"Checking signed update metadata...\"}\n"
                                    : "";
      EXPECT_EQ(r.err, first + "Download redirect refused\n");
    }
  }
  for (const auto& request : repo.server().requests()) EXPECT_NE(request.target, "/elsewhere");
}

TEST_F(RefreshE2e, RefusesAnOwnerPolicyDowngradeAlongTheChain) {
  publish_and_install();
  auto& b = repo.builder();
  // Version 2: two owners, every role two keys, threshold 2.
  b.owner_policy = "two-owner-v1";
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
    // Two new keys for each role, so no key is shared between roles in this version.
    b.role(role).keys = {test::RepoKey(), test::RepoKey()};
    b.role(role).threshold = 2;
  }
  // Signing fixes the roles as they stand as version 2, so it must come before they are changed
  // again for version 3.
  b.sign_root();
  // Version 3: back to a single owner, which TUF alone would accept.
  b.owner_policy = "single-owner-v1";
  // One key serves the three online roles, while root gets a key of its own.
  const test::RepoKey operational;
  b.role("root").keys = {test::RepoKey()};
  b.role("root").threshold = 1;
  for (const char* role : {"timestamp", "snapshot", "targets"}) {
    b.role(role).keys = {operational};
    b.role(role).threshold = 1;
  }
  b.sign_root();
  repo.publish(ReleaseSpec::standard());
  const auto r = verify();
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "Owner policy downgrade is forbidden\n");
}

TEST_F(RefreshE2e, RefusesAnExpiredRootInForce) {
  publish_and_install();
  // The expired root is version 2 and the last in the chain, so it is the one in force. TUF checks
  // expiry on the final root, not on those it passes through on the way.
  repo.builder().role("root").expires = test::expires_in(std::chrono::hours(-1));
  repo.builder().sign_root();
  repo.publish(ReleaseSpec::standard());
  const auto r = verify();
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  // Leaving out the first letter lets the search match the word with or without a capital.
  EXPECT_NE(r.err.find("xpired"), std::string::npos) << r.err;
}

TEST_F(RefreshE2e, BoundsTheReleaseDocument) {
  const ReleaseSpec release = ReleaseSpec::standard();
  release.write_client(client());
  // 8388608 bytes is 8 MiB, the largest size accepted, and the second value is one byte over it.
  for (const std::size_t size : {std::size_t{8388608}, std::size_t{8388609}}) {
    SCOPED_TRACE(size);
    // Padding in an extra member brings the document to the exact size.
    json::Value doc = release.manifest();
    // The empty member is added before measuring, so its name, quotes and comma are already
    // counted. Each 'x' then adds exactly one byte, since it needs no escaping: a bare size of
    // 1000 would take 8387608 of them.
    doc.set("Padding", "");
    const std::size_t bare = json::dump(doc, json::Separators::compact).size();
    doc.set("Padding", std::string(size - bare, 'x'));
    const std::string bytes = json::dump(doc, json::Separators::compact);
    ASSERT_EQ(bytes.size(), size);
    repo.publish(release, bytes);
    const auto r = verify();
    if (size == 8388608) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
    } else {
      EXPECT_EQ(r.exit_status, 2);
      EXPECT_EQ(r.err, "Missing or oversized beta release\n");
    }
  }
}

TEST_F(RefreshE2e, CrossChecksEveryRowWithItsTarget) {
  const ReleaseSpec release = ReleaseSpec::standard();
  release.write_client(client());
  // Each case edits only one of the two documents, so they disagree about the same file,
  // Data/Pack03.pf. A null function means that side stays as it is.
  const struct {
    const char* label;
    std::function<void(json::Value&)> edit_release;
    std::function<void(json::Value&)> edit_targets;
  } cases[] = {
      {"another length", [](json::Value& doc) { doc.find("Files")->as_array()[2].set("Size", 999); }, nullptr},
      {"upper-case sha256 in the targets", nullptr,
       [](json::Value& targets) {
         json::Value& hashes = *targets.find("targets")->find("client/Data/Pack03.pf")->find("hashes");
         std::string sha = hashes.at("sha256").as_string();
         // The digest keeps its value and changes only in letter case, which is still refused. The
         // inner cast is needed because toupper is undefined for negative char values.
         for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         hashes.set("sha256", sha);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json::Value doc = release.manifest();
    // Calling an empty std::function throws, hence the test.
    if (c.edit_release) c.edit_release(doc);
    // Assigned in every round, including with null, so an edit from one case does not carry over
    // into the next. It must be set before publish, which produces the signed targets.
    repo.builder().role("targets").edit_signed = c.edit_targets;
    repo.publish(release, json::dump(doc, json::Separators::compact));
    const auto r = verify();
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "Release/targets disagreement: Data/Pack03.pf\n");
  }
}

}  // namespace
}  // namespace beta
