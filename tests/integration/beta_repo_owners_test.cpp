// The real beta-repo as two owners use it, each with their own key
// directory, against the program's own client refreshing over HTTPS.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "beta_guard/refresh.h"
#include "beta_guard/trust_policy.h"
#include "beta_publish/owner_keys.h"
#include "beta_publish/repository.h"
#include "beta_publish/signing.h"
#include "platform/tuf/metadata.h"
#include "support/client_tree.h"
#include "support/e2e.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tuf_js.h"
#include "support/tuf_scenarios.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ProcessResult;

const std::string kPassA = "owner A's long passphrase";
const std::string kPassB = "owner B's long passphrase";
// The passphrases of the online keys, which the publishing server holds.
const std::string kOnlineA = "owner A's online passphrase";
const std::string kOnlineB = "owner B's online passphrase";

// Runs beta-repo with `args`; with `passphrases`, they are the lines of the
// pipe named by --passphrase-fd. Without, it runs in a session of its own,
// so that it has no terminal to ask either.
ProcessResult repo_tool(std::vector<std::string> args, const std::vector<std::string>& passphrases = {}) {
  int fds[2] = {-1, -1};
  if (!passphrases.empty()) {
    EXPECT_EQ(::pipe(fds), 0);
    std::string lines;
    for (const std::string& line : passphrases) lines += line + "\n";
    EXPECT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(fds[1]);
    args.push_back("--passphrase-fd");
    args.push_back(std::to_string(fds[0]));
  }
  args.insert(args.begin(), {"--wait", test::built_program("beta-repo").string()});
  ProcessResult result = test::run_process("/usr/bin/setsid", args);
  if (fds[0] >= 0) ::close(fds[0]);
  for (const std::string& line : passphrases) {
    if (line.empty()) continue;
    EXPECT_EQ(result.out.find(line), std::string::npos) << "a passphrase was printed";
    EXPECT_EQ(result.err.find(line), std::string::npos) << "a passphrase was printed";
  }
  EXPECT_EQ(result.out.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(result.err.find("PRIVATE KEY"), std::string::npos);
  return result;
}

void expect_ok(const ProcessResult& result) { EXPECT_EQ(result.exit_status, 0) << result.err; }

// A repository served over HTTPS, and a client whose state starts empty.
struct World {
  test::TempDir dir;
  fs::path www = dir / "www";
  fs::path client = dir / "client";
  std::unique_ptr<test::HttpsServer> server;

  World() {
    fs::create_directories(www);
    server = std::make_unique<test::HttpsServer>(www);
    test::ReleaseSpec::standard().write_client(client);
  }
  std::string path(const char* name) const { return (dir / name).string(); }
  // The passphrases of the single owner that init_single_owner makes.
  static constexpr const char* kOffline = "the single owner's passphrase";
  static constexpr const char* kOnline = "the single owner's online passphrase";
  // Makes a single owner's keys in `owner` and the repository's first root
  // (root.json); returns the key directory.
  std::string init_single_owner() const;
  // Refreshes a client in `state` from `root` as the program does, judging
  // expiry by `now`.
  Refreshed refresh_client(const std::string& state, const std::string& root,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const {
    tuf::UpdaterSettings settings;
    settings.https.extra_ca_pem = server->ca_pem();
    settings.now = [now] { return now; };
    return refresh(dir / state, root, server->url("/metadata/"), server->url("/targets/"), nullptr, settings);
  }
};

std::string World::init_single_owner() const {
  const std::string keys = path("owner");
  expect_ok(
      repo_tool({"init", "--keys", keys, "--repo", www.string(), "--out", path("root.json")}, {kOffline, kOnline}));
  return keys;
}

// Has the owners of `keys` (with `passphrases`, in order) each sign their own
// copy of `proposal`; returns the signed copies.
std::vector<std::string> sign_copies(const std::string& proposal, const std::vector<std::string>& keys,
                                     const std::vector<std::string>& passphrases) {
  std::vector<std::string> copies;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string copy = proposal + "." + fs::path(keys[i]).filename().string();
    fs::copy_file(proposal, copy, fs::copy_options::overwrite_existing);
    expect_ok(repo_tool({"sign", "--keys", keys[i], "--document", copy}, {passphrases[i]}));
    copies.push_back(copy);
  }
  return copies;
}

std::vector<std::string> signed_args(const std::vector<std::string>& copies) {
  std::vector<std::string> args;
  for (const std::string& copy : copies) {
    args.push_back("--signed");
    args.push_back(copy);
  }
  return args;
}

ProcessResult publish(const std::string& what, const World& w, const std::vector<std::string>& copies,
                      std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {what, "publish", "--repo", w.www.string()};
  for (const std::string& arg : signed_args(copies)) args.push_back(arg);
  for (const std::string& arg : extra) args.push_back(arg);
  return repo_tool(args);
}

// Publishes a release of the world's client: targets and snapshot signed by
// both owners, the timestamp by both online timestamp keys.
void release_by_two(const World& w, const std::vector<std::string>& keys, const std::string& version = "1") {
  const std::vector<std::string> passes = {kPassA, kPassB};
  expect_ok(
      repo_tool({"release", "--client", w.client.string(), "--version", version, "--out", w.path("release.json")}));
  expect_ok(repo_tool({"targets", "propose", "--repo", w.www.string(), "--release", w.path("release.json"), "--client",
                       w.client.string(), "--out", w.path("targets.json")}));
  expect_ok(publish("targets", w, sign_copies(w.path("targets.json"), keys, passes)));
  expect_ok(repo_tool({"snapshot", "propose", "--repo", w.www.string(), "--out", w.path("snapshot.json")}));
  expect_ok(publish("snapshot", w, sign_copies(w.path("snapshot.json"), keys, passes)));
  expect_ok(
      repo_tool({"timestamp", "--repo", w.www.string(), "--keys", keys[0], "--keys", keys[1]}, {kOnlineA, kOnlineB}));
}

// The client's refusal of root `bytes`, first or after `previous`, in the
// order the client checks.
std::string refusal_text(std::string_view bytes, std::string_view previous = {}) {
  try {
    if (previous.empty()) {
      _validate_root_authorities(bytes);
    } else {
      const tuf::Metadata before = tuf::Metadata::parse(previous);
      const tuf::Metadata root = tuf::Metadata::parse(bytes);
      tuf::verify_delegate(before, "root", root);
      tuf::verify_delegate(root, "root", root);
      validate_authority_policy(root);
      validate_policy_transition(before, root);
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Returns the text after `prefix` on a line of `out`.
std::string named_after(const std::string& out, const std::string& prefix) {
  const auto at = out.find(prefix);
  if (at == std::string::npos) return "";
  const auto start = at + prefix.size();
  return out.substr(start, out.find('\n', start) - start);
}

std::string root_key_id(const std::string& keys) {
  return publish::key_id_of(json::parse(test::read_file(fs::path(keys) / "root.pub")));
}

// The lines a refusal for want of signatures adds under the client's
// message: the keys (id, owner directory or empty) that signed, and those of
// which `still` more are needed.
std::string signers_lines(const std::string& role, std::int64_t root_version, int threshold,
                          std::vector<std::pair<std::string, std::string>> signers,
                          std::vector<std::pair<std::string, std::string>> missing) {
  const auto listed = [](std::vector<std::pair<std::string, std::string>> keys) {
    std::sort(keys.begin(), keys.end());
    std::string text;
    for (const auto& [id, dir] : keys) text += "\n    " + id + (dir.empty() ? "" : " (" + dir + ")");
    return text;
  };
  return "  role " + role + " of root version " + std::to_string(root_version) + " needs " + std::to_string(threshold) +
         " signatures; signed by:" + (signers.empty() ? " none" : listed(signers)) + "\n  still needed, " +
         std::to_string(threshold - static_cast<int>(signers.size())) + " more of:" + listed(missing) + "\n";
}

TEST(BetaRepoOwners, TwoOwnersEachSignOnTheirOwnMachine) {
  World w;
  const std::string a = w.path("owner-a"), b = w.path("owner-b");
  expect_ok(repo_tool({"keygen", "--keys", a}, {kPassA, kOnlineA}));
  const ProcessResult made_b = repo_tool({"keygen", "--keys", b}, {kPassB, kOnlineB});
  expect_ok(made_b);
  // Each owner's directory holds only that owner's keys; the public keys and
  // key ids are printed for the other owner to check.
  EXPECT_EQ(test::files_under(a).size(), 8u);
  EXPECT_NE(
      made_b.out.find("root key id " + publish::key_id_of(json::parse(test::read_file(fs::path(b) / "root.pub")))),
      std::string::npos);

  // Root version 1: one owner's signature is not enough.
  expect_ok(repo_tool({"root", "propose", "--owner", a, "--owner", b, "--out", w.path("root1.json")}));
  const auto copies1 = sign_copies(w.path("root1.json"), {a, b}, {kPassA, kPassB});
  // The refusal names who signed and who is missing, with the owners'
  // directories given.
  const ProcessResult one = publish("root", w, {copies1[0]}, {"--owner", a, "--owner", b});
  EXPECT_EQ(one.exit_status, 2);
  EXPECT_EQ(one.err, "beta-repo: " + refusal_text(test::read_file(copies1[0])) + "\n" +
                         signers_lines("root", 1, 2, {{root_key_id(a), a}}, {{root_key_id(b), b}}));
  EXPECT_FALSE(fs::exists(w.www / "metadata" / "1.root.json"));
  expect_ok(publish("root", w, copies1, {"--out", w.path("root.json")}));
  const std::string root1 = test::read_file(w.path("root.json"));
  EXPECT_EQ(signing_owner_count(_validate_root_authorities(root1)), 2);

  release_by_two(w, {a, b});
  EXPECT_EQ(w.refresh_client("state", root1).manifest.at("Version").as_int64(), 1);

  // A timestamp signed by one owner's online key alone names the other's as
  // missing, and is not served.
  const std::string timestamp_before = test::read_file(w.www / "metadata" / "timestamp.json");
  const auto timestamp_id = [](const std::string& keys) {
    return publish::key_id_of(json::parse(test::read_file(fs::path(keys) / "timestamp.pub")));
  };
  const ProcessResult lone = repo_tool({"timestamp", "--repo", w.www.string(), "--keys", a}, {kOnlineA});
  EXPECT_EQ(lone.exit_status, 2);
  EXPECT_EQ(lone.err, "beta-repo: TUF: role \"timestamp\" has 1 valid signatures of the 2 required\n" +
                          signers_lines("timestamp", 1, 2, {{timestamp_id(a), a}}, {{timestamp_id(b), ""}}));
  EXPECT_EQ(test::read_file(w.www / "metadata" / "timestamp.json"), timestamp_before);

  // Root version 2 signed by one owner: refused by the tool and, forced onto
  // the server, by the client, which keeps version 1.
  expect_ok(repo_tool(
      {"root", "propose", "--owner", a, "--owner", b, "--repo", w.www.string(), "--out", w.path("root2.json")}));
  const auto copies2 = sign_copies(w.path("root2.json"), {a, b}, {kPassA, kPassB});
  const ProcessResult half = publish("root", w, {copies2[1]}, {"--owner", b});
  EXPECT_EQ(half.exit_status, 2);
  EXPECT_EQ(half.err, "beta-repo: " + refusal_text(test::read_file(copies2[1]), root1) + "\n" +
                          signers_lines("root", 1, 2, {{root_key_id(b), b}}, {{root_key_id(a), ""}}));
  fs::copy_file(copies2[1], w.www / "metadata" / "2.root.json");
  EXPECT_THROW(w.refresh_client("state", root1), tuf::RepositoryError);
  EXPECT_EQ(tuf::Metadata::parse(test::read_file(w.dir / "state" / "metadata" / "root.json")).version(), 1);

  // Signed by both, it is accepted end to end.
  fs::remove(w.www / "metadata" / "2.root.json");
  expect_ok(publish("root", w, copies2));
  const Refreshed rotated = w.refresh_client("state", root1);
  EXPECT_EQ(rotated.updater->trusted_root().version(), 2);
  EXPECT_EQ(rotated.manifest.at("Version").as_int64(), 1);

  // A single-owner root after two owners: refused with the client's message
  // even when every root key signs it.
  const std::string c = w.path("owner-c");
  const std::string kPassC = "a third long passphrase";
  expect_ok(repo_tool({"keygen", "--keys", c, "--owners", "1"}, {kPassC, "a third online passphrase"}));
  const ProcessResult proposed =
      repo_tool({"root", "propose", "--owner", c, "--repo", w.www.string(), "--out", w.path("root3.json")});
  EXPECT_EQ(proposed.exit_status, 2);
  EXPECT_EQ(proposed.err, "beta-repo: Owner policy downgrade is forbidden\n");
  EXPECT_FALSE(fs::exists(w.path("root3.json")));
  test::write_file(w.path("root3.json"),
                   publish::metadata_document(
                       publish::root_signed(publish::owners_root({c}, 3, publish::expires_in(24h * 30))), {}));
  const auto copies3 = sign_copies(w.path("root3.json"), {a, b, c}, {kPassA, kPassB, kPassC});
  const ProcessResult downgrade = publish("root", w, copies3);
  EXPECT_EQ(downgrade.exit_status, 2);
  EXPECT_EQ(downgrade.err, "beta-repo: Owner policy downgrade is forbidden\n");
  EXPECT_FALSE(fs::exists(w.www / "metadata" / "3.root.json"));
}

TEST(BetaRepoOwners, KeysNeedTheirPassphrase) {
  World w;
  const std::string a = w.path("owner-a"), b = w.path("owner-b");
  expect_ok(repo_tool({"keygen", "--keys", a}, {kPassA, kOnlineA}));
  expect_ok(repo_tool({"keygen", "--keys", b}, {kPassB, kOnlineB}));
  const std::string key_before = test::read_file(fs::path(a) / "root.key");
  expect_ok(repo_tool({"root", "propose", "--owner", a, "--owner", b, "--out", w.path("root.json")}));
  const std::string proposal = test::read_file(w.path("root.json"));

  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> passphrases;
    std::string error;
  };
  const Case cases[] = {
      {"wrong passphrase",
       {"sign", "--keys", a, "--document", w.path("root.json")},
       {kPassB},
       "beta-repo: wrong passphrase for " + a + "/root.key\n"},
      {"empty passphrase",
       {"sign", "--keys", a, "--document", w.path("root.json")},
       {""},
       "beta-repo: no passphrase given for " + a + "/root.key\n"},
      {"no terminal and no descriptor",
       {"sign", "--keys", a, "--document", w.path("root.json")},
       {},
       "beta-repo: no terminal to ask for a passphrase; give one with --passphrase-fd\n"},
      {"the online passphrase is the offline one",
       {"keygen", "--keys", w.path("owner-c")},
       {kPassA, kPassA},
       "beta-repo: the online keys' passphrase must differ from the offline keys'\n"},
      {"the online passphrase opens no offline key",
       {"sign", "--keys", a, "--document", w.path("root.json")},
       {kOnlineA},
       "beta-repo: wrong passphrase for " + a + "/root.key\n"},
      {"keys made twice",
       {"keygen", "--keys", a},
       {kPassA, kOnlineA},
       "beta-repo: " + a + "/root.key exists; a key file is never replaced\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ProcessResult result = repo_tool(c.args, c.passphrases);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(test::read_file(w.path("root.json")), proposal);
    EXPECT_EQ(test::read_file(fs::path(a) / "root.key"), key_before);
  }
  EXPECT_FALSE(fs::exists(w.path("owner-c") + "/root.key"));
}

// Replacing a key with a passphrase of the wrong kind, or with a third one,
// is refused before anything in the directory changes: the server's
// passphrase never opens an offline key, and each kind keeps one passphrase.
TEST(BetaRepoOwners, ReplacedKeysKeepTheDirectorysTwoPassphrases) {
  World w;
  const std::string a = w.path("owner-a");
  expect_ok(repo_tool({"keygen", "--keys", a}, {kPassA, kOnlineA}));
  const auto before = test::files_under(a);
  struct Case {
    const char* slot;
    std::string passphrase;
    std::string error;
  };
  const Case cases[] = {
      {"timestamp", kPassA,
       "the new online key's passphrase opens " + a +
           "/root.key, an offline key: the online keys' passphrase must "
           "differ from the offline keys'"},
      {"root", kOnlineA,
       "the new offline key's passphrase opens " + a +
           "/timestamp.key, an online key: the online keys' passphrase "
           "must differ from the offline keys'"},
      {"timestamp", "a third long passphrase",
       "the new online key's passphrase does not open " + a +
           "/timestamp.key: a key directory keeps one passphrase "
           "for its online keys; give that one"},
      {"targets", "a third long passphrase",
       "the new offline key's passphrase does not open " + a +
           "/root.key: a key directory keeps one passphrase for "
           "its offline keys; give that one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.slot) + " with " + c.passphrase);
    const ProcessResult result = repo_tool({"keygen", "--keys", a, "--slot", c.slot, "--replace"}, {c.passphrase});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "beta-repo: " + c.error + "\n");
    EXPECT_TRUE(test::files_under(a) == before) << "the key directory changed";
  }
  // The directory's own passphrase of each kind replaces a key of that kind.
  expect_ok(repo_tool({"keygen", "--keys", a, "--slot", "timestamp", "--replace"}, {kOnlineA}));
  expect_ok(repo_tool({"keygen", "--keys", a, "--slot", "snapshot", "--replace"}, {kPassA}));
  EXPECT_TRUE(fs::exists(fs::path(a) / "retired"));
}

// Private keys are read only from a directory no one else may enter, and a
// misspelled key directory or repository is named as missing, never made.
TEST(BetaRepoOwners, OpenKeyDirectoriesAndMissingDirectoriesAreRefused) {
  World w;
  const std::string k = w.init_single_owner();
  const std::string offline = World::kOffline;
  const std::string online = World::kOnline;
  expect_ok(repo_tool({"release", "--client", w.client.string(), "--version", "1", "--out", w.path("release.json")}));
  const std::vector<std::string> publish_args = {
      "publish",  "--keys",         k, "--repo", w.www.string(), "--release", w.path("release.json"),
      "--client", w.client.string()};
  expect_ok(repo_tool(publish_args, {online}));
  fs::copy_file(w.path("root.json"), w.path("proposal.json"));
  const std::string proposal = test::read_file(w.path("proposal.json"));

  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> passphrases;
  };
  const Case open_cases[] = {
      {"sign", {"sign", "--keys", k, "--document", w.path("proposal.json")}, {offline}},
      {"timestamp", {"timestamp", "--repo", w.www.string(), "--keys", k}, {online}},
      {"publish", publish_args, {online}},
      {"keygen", {"keygen", "--keys", k, "--slot", "online", "--replace"}, {online}},
  };
  const auto served = test::files_under(w.www);
  const auto keys = test::files_under(k);
  ASSERT_EQ(::chmod(k.c_str(), 0755), 0);
  for (const Case& c : open_cases) {
    SCOPED_TRACE(c.label);
    const ProcessResult result = repo_tool(c.args, c.passphrases);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "beta-repo: " + k + " is open to other users; make it private: chmod 700 " + k + "\n");
  }
  ASSERT_EQ(::chmod(k.c_str(), 0700), 0);
  EXPECT_TRUE(test::files_under(w.www) == served) << "the repository changed";
  EXPECT_TRUE(test::files_under(k) == keys) << "the key directory changed";
  EXPECT_EQ(test::read_file(w.path("proposal.json")), proposal);

  const std::string typo = w.path("ownr"), nowhere = w.path("wwww"), empty = w.path("empty");
  fs::create_directory(empty);
  const Case missing_cases[] = {
      {"sign", {"sign", "--keys", typo, "--document", w.path("proposal.json")}, {offline}},
      {"timestamp keys", {"timestamp", "--repo", w.www.string(), "--keys", typo}, {online}},
      {"publish keys",
       {"publish", "--keys", typo, "--repo", w.www.string(), "--release", w.path("release.json"), "--client",
        w.client.string()},
       {online}},
      {"targets propose",
       {"targets", "propose", "--repo", nowhere, "--release", w.path("release.json"), "--client", w.client.string(),
        "--out", w.path("t.json")},
       {}},
      {"snapshot propose", {"snapshot", "propose", "--repo", empty, "--out", w.path("s.json")}, {}},
      {"targets publish", {"targets", "publish", "--repo", nowhere, "--signed", w.path("proposal.json")}, {}},
      {"root propose", {"root", "propose", "--owner", k, "--repo", nowhere, "--out", w.path("r.json")}, {}},
      {"timestamp repo", {"timestamp", "--repo", nowhere, "--keys", k}, {online}},
      {"publish repo",
       {"publish", "--keys", k, "--repo", nowhere, "--release", w.path("release.json"), "--client", w.client.string()},
       {online}},
      {"check", {"check", "--repo", nowhere, "--root", w.path("root.json")}, {}},
  };
  for (const Case& c : missing_cases) {
    SCOPED_TRACE(c.label);
    const ProcessResult result = repo_tool(c.args, c.passphrases);
    EXPECT_EQ(result.exit_status, 2);
    const bool keys_typo = std::find(c.args.begin(), c.args.end(), typo) != c.args.end();
    const bool empty_repo = std::find(c.args.begin(), c.args.end(), empty) != c.args.end();
    EXPECT_EQ(result.err, "beta-repo: " +
                              (keys_typo    ? "no key directory at " + typo + ": no such directory"
                               : empty_repo ? "no repository at " + empty +
                                                  ": it holds no published root (init or root publish of version 1 "
                                                  "makes one)"
                                            : "no repository at " + nowhere + ": no such directory") +
                              "\n");
  }
  EXPECT_FALSE(fs::exists(typo));
  EXPECT_FALSE(fs::exists(nowhere));
  EXPECT_TRUE(fs::is_empty(empty));
  EXPECT_TRUE(test::files_under(w.www) == served) << "the repository changed";
}

// Returns the served file of target `name` (its consistent-snapshot name
// ends in "." + the last component of the target path).
fs::path served_target(const fs::path& www, const std::string& name) {
  for (const auto& entry : fs::recursive_directory_iterator(www / "targets"))
    if (entry.is_regular_file() && entry.path().filename().string().ends_with("." + name)) return entry.path();
  ADD_FAILURE() << "no served target " << name;
  return {};
}

// check reads every target back: a changed or missing target, and a pack
// whose block map does not match its bytes, are each named; the metadata
// alone is checked only when asked.
TEST(BetaRepoOwners, CheckReadsEveryTargetBack) {
  World w;
  const std::string k = w.init_single_owner();
  const std::string offline = World::kOffline;
  const std::string online = World::kOnline;
  // A pack large enough to carry a block map of three blocks.
  std::string pack(9u << 20, '\0');
  for (std::size_t i = 0; i < pack.size(); ++i) pack[i] = static_cast<char>(i * 7 % 251);
  test::write_file(w.client / "Data" / "Pack01.pf", pack);
  const auto publish_release = [&](const std::string& version, bool break_block_map) {
    expect_ok(
        repo_tool({"release", "--client", w.client.string(), "--version", version, "--out", w.path("release.json")}));
    if (break_block_map) {
      json::Value release = json::parse(test::read_file(w.path("release.json")));
      for (json::Value& row : release.find("Files")->as_array())
        if (json::Value* chunks = row.find("Chunks")) chunks->find("Hashes")->as_array()[1] = std::string(64, 'a');
      test::write_file(w.path("release.json"), json::dump(release, json::Separators::spaced));
    }
    expect_ok(repo_tool({"publish", "--keys", k, "--repo", w.www.string(), "--release", w.path("release.json"),
                         "--client", w.client.string()},
                        {online}));
  };
  publish_release("1", false);
  const std::vector<std::string> check = {"check", "--repo", w.www.string(), "--root", w.path("root.json")};
  const auto metadata_only = [&] {
    std::vector<std::string> args = check;
    args.push_back("--metadata-only");
    return args;
  }();

  const ProcessResult clean = repo_tool(check);
  EXPECT_EQ(clean.exit_status, 0) << clean.err;
  EXPECT_NE(clean.out.find(" targets read, "), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find(", 0 bad\n"), std::string::npos) << clean.out;
  EXPECT_EQ(clean.err, "") << "a progress bar without a terminal";
  // On a terminal (a pseudo-terminal python's pty module opens), the bytes
  // read are drawn as a bar that ends full.
  std::vector<std::string> on_terminal = {"-c", "import pty, sys; sys.exit(pty.spawn(sys.argv[1:]) >> 8)",
                                          test::built_program("beta-repo").string()};
  on_terminal.insert(on_terminal.end(), check.begin(), check.end());
  const ProcessResult drawn = test::run_process("/usr/bin/python3", on_terminal);
  EXPECT_EQ(drawn.exit_status, 0) << drawn.out << drawn.err;
  EXPECT_NE(drawn.out.find("\rreading targets [" + std::string(30, '#') + "] 100%"), std::string::npos) << drawn.out;

  // One target changed in place, one gone: both named, not just the first.
  const fs::path exe = served_target(w.www, "vto.exe");
  const std::string exe_bytes = test::read_file(exe);
  std::string changed = exe_bytes;
  changed[0] ^= 1;
  test::write_file(exe, changed);
  const fs::path hf = served_target(w.www, "Pack03.hf");
  const std::string hf_bytes = test::read_file(hf);
  fs::remove(hf);
  const ProcessResult tampered = repo_tool(check);
  EXPECT_EQ(tampered.exit_status, 1);
  EXPECT_NE(tampered.err.find("beta-repo: bad target client/vto.exe: "), std::string::npos) << tampered.err;
  EXPECT_NE(tampered.err.find("beta-repo: bad target client/Data/Pack03.hf: "), std::string::npos) << tampered.err;
  EXPECT_EQ(tampered.err.find("bad target client/Data/Pack01.pf"), std::string::npos) << tampered.err;
  EXPECT_NE(tampered.out.find(", 2 bad\n"), std::string::npos) << tampered.out;
  const ProcessResult quick = repo_tool(metadata_only);
  EXPECT_EQ(quick.exit_status, 0) << quick.err;
  EXPECT_EQ(quick.out.find("targets read"), std::string::npos) << quick.out;
  test::write_file(exe, exe_bytes);
  test::write_file(hf, hf_bytes);

  // A release whose pack row lists a wrong hash for one block, the file's
  // own hash right: only the block map shows it.
  publish_release("2", true);
  const ProcessResult damaged = repo_tool(check);
  EXPECT_EQ(damaged.exit_status, 1);
  EXPECT_EQ(damaged.err, "beta-repo: bad target client/Data/Pack01.pf: block 1 does not match its block map\n");
}

// A release is proposed only under a Version above the served one: a changed
// client under the same version, or an older version, is refused unless the
// owner overrides it by name.
TEST(BetaRepoOwners, ReleasesMustRaiseTheVersion) {
  World w;
  const std::string k = w.init_single_owner();
  const std::string online = World::kOnline;
  const auto release = [&](const char* version) {
    const std::string file = w.path("release-") + version + ".json";
    expect_ok(repo_tool({"release", "--client", w.client.string(), "--version", version, "--out", file}));
    return file;
  };
  const std::vector<std::string> publish_args = {"publish",  "--keys",          k,          "--repo", w.www.string(),
                                                 "--client", w.client.string(), "--release"};
  const auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  expect_ok(repo_tool(with(publish_args, {release("2")}), {online}));
  test::write_file(w.client / "vto.exe", "a changed client\n");
  const auto served = test::files_under(w.www);
  struct Case {
    const char* version;
    bool one_command;
  };
  for (const Case& c : {Case{"2", false}, Case{"1", false}, Case{"2", true}}) {
    SCOPED_TRACE(std::string(c.version) + (c.one_command ? " by publish" : " by targets propose"));
    const std::string file = release(c.version);
    const ProcessResult refused = c.one_command
                                      ? repo_tool(with(publish_args, {file}), {online})
                                      : repo_tool({"targets", "propose", "--repo", w.www.string(), "--release", file,
                                                   "--client", w.client.string(), "--out", w.path("targets.json")});
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_EQ(refused.err, "beta-repo: the release's Version " + std::string(c.version) +
                               " is not greater than the served release's 2: players would not see a new version "
                               "(--any-version proposes it all the same)\n");
    EXPECT_TRUE(test::files_under(w.www) == served) << "the repository changed";
  }
  EXPECT_FALSE(fs::exists(w.path("targets.json")));
  expect_ok(repo_tool(with(publish_args, {release("2"), "--any-version"}), {online}));
  expect_ok(repo_tool(with(publish_args, {release("3")}), {online}));
}

// Returns the body of the first ```sh block after the line `heading` of
// docs/owners.md.
std::string handbook_block(const std::string& heading) {
  const std::string text = test::read_file(fs::path(BETA_SOURCE_DIR) / "docs" / "owners.md");
  const auto at = text.find("\n" + heading + "\n");
  if (at == std::string::npos) return "";
  const auto start = text.find("```sh\n", at);
  if (start == std::string::npos) return "";
  const auto body = start + 6;
  return text.substr(body, text.find("```\n", body) - body);
}

// release names every required file the client lacks, not only the first;
// the handbook's minimal client, made by its own commands, passes.
TEST(BetaRepoOwners, ReleaseNamesEveryMissingFileAndTheHandbooksMinimalClientPasses) {
  World w;
  struct Case {
    const char* label;
    std::vector<const char*> removed;
    std::string error;
  };
  const Case cases[] = {
      {"three missing",
       {"Data/Pack01.pf", "VTO Launcher.exe", "Data/Pack03.hf"},
       "Missing required targets data/pack01.pf, data/pack03.hf, vto launcher.exe"},
      {"one missing", {"vto.exe"}, "Missing required target vto.exe"},
      // A refusal before the required files are looked at is the client's.
      {"too few files", {"Data/Pack01.pf", "Data/Pack01.hf", "Data/Pack03.pf", "Data/Pack03.hf"}, "Invalid file count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path client = w.dir / c.label;
    test::ReleaseSpec::standard().write_client(client);
    for (const char* path : c.removed) fs::remove(client / path);
    const ProcessResult result =
        repo_tool({"release", "--client", client.string(), "--version", "1", "--out", w.path("release.json")});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "beta-repo: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(w.path("release.json")));
  }

  std::string script = handbook_block("### A minimal client that passes");
  ASSERT_NE(script.find("beta-repo release"), std::string::npos) << script;
  const fs::path made = w.dir / "handbook";
  fs::create_directories(made);
  const std::string path = "PATH=" + test::built_program("beta-repo").parent_path().string() + ":/usr/bin:/bin";
  const ProcessResult run = test::run_process("/usr/bin/env", {path, "sh", "-ec", script}, made);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(json::parse(test::read_file(made / "release.json")).at("Files").as_array().size(), 6u);
}

// Before signing a targets version, each signer sees the release's channel
// and version beside the served one, warned when it does not go up, and is
// warned when the root in force does not list their key for the role.
TEST(BetaRepoOwners, SignersSeeTheReleaseVersionAndWhetherTheirKeyCounts) {
  World w;
  const std::string k = w.init_single_owner();
  const std::string online = World::kOnline;
  const auto propose = [&](const char* version, std::vector<std::string> more = {}) {
    const std::string release = w.path("release-") + version + ".json";
    expect_ok(repo_tool({"release", "--client", w.client.string(), "--version", version, "--out", release}));
    std::vector<std::string> args = {"targets", "propose",  "--repo",          w.www.string(), "--release",
                                     release,   "--client", w.client.string(), "--out",        w.path("targets.json")};
    args.insert(args.end(), more.begin(), more.end());
    expect_ok(repo_tool(args));
    return w.path("targets.json");
  };
  const auto sign = [&](const std::string& keys, const std::string& passphrase) {
    return repo_tool({"sign", "--keys", keys, "--document", w.path("targets.json"), "--root", w.path("root.json")},
                     {passphrase});
  };

  struct Case {
    const char* label;
    const char* version;
    std::vector<std::string> more;
    std::string shown;
    std::string warning;
  };
  const Case cases[] = {
      {"the first release",
       "2",
       {},
       "  release channel tangent-beta, version 2; served version none (the first release)\n",
       ""},
      {"a newer one", "3", {}, "  release channel tangent-beta, version 3; served version 2 (goes up)\n", ""},
      {"the same version",
       "3",
       {"--any-version"},
       "  release channel tangent-beta, version 3; served version 3 (does not go up)\n",
       "beta-repo: warning: release version 3 is not above the served 3: players who have 3 see no new version\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    propose(c.version, c.more);
    const ProcessResult signed_copy = sign(k, online);
    expect_ok(signed_copy);
    EXPECT_NE(signed_copy.out.find(c.shown), std::string::npos) << signed_copy.out;
    EXPECT_EQ(signed_copy.err, c.warning);
    expect_ok(publish("targets", w, {w.path("targets.json")}));
  }

  // Another owner's key, which root version 1 does not list for targets.
  const std::string other = w.path("other-owner");
  expect_ok(repo_tool({"keygen", "--keys", other, "--owners", "1"}, {"another long passphrase", "another online one"}));
  propose("4");
  const ProcessResult stranger = sign(other, "another online one");
  expect_ok(stranger);
  const std::string other_id = publish::key_id_of(json::parse(test::read_file(fs::path(other) / "online.pub")));
  EXPECT_EQ(stranger.err, "beta-repo: warning: your key " + other_id + " (" + other +
                              "/online.key) is not listed for the targets role by root version 1; this signature "
                              "will not count\n");
}

TEST(BetaRepoOwners, HelpPrintsTheUsage) {
  const std::vector<std::string> cases[] = {{"--help"}, {"sign", "--help"}, {"root", "publish", "--help"}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.front());
    const ProcessResult result = repo_tool(args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("usage:\n  beta-repo keygen")) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

TEST(BetaRepoOwners, OnlineTimestampKeepsClientsRefreshingPastTheOldExpiry) {
  World w;
  const std::string k = w.path("owner");
  const std::string offline = "the single owner's passphrase";
  const std::string pass = "the single owner's online passphrase";
  const auto soon = publish::expires_in(1h);
  expect_ok(repo_tool({"init", "--keys", k, "--repo", w.www.string(), "--out", w.path("root.json")}, {offline, pass}));
  const std::string root = test::read_file(w.path("root.json"));
  // Targets for long; snapshot and timestamp about to expire.
  expect_ok(repo_tool({"release", "--client", w.client.string(), "--version", "1", "--out", w.path("release.json")}));
  expect_ok(repo_tool({"targets", "propose", "--repo", w.www.string(), "--release", w.path("release.json"), "--client",
                       w.client.string(), "--out", w.path("targets.json")}));
  expect_ok(publish("targets", w, sign_copies(w.path("targets.json"), {k}, {pass})));
  // Expiries shorter than a day are taken, with a warning.
  const ProcessResult short_snapshot =
      repo_tool({"snapshot", "propose", "--repo", w.www.string(), "--out", w.path("snapshot.json"), "--expires", soon});
  expect_ok(short_snapshot);
  EXPECT_EQ(short_snapshot.err,
            "beta-repo: warning: --expires " + soon + " expires in less than a day; clients refuse it once it has\n");
  expect_ok(publish("snapshot", w, sign_copies(w.path("snapshot.json"), {k}, {pass})));
  const ProcessResult short_timestamp =
      repo_tool({"timestamp", "--repo", w.www.string(), "--keys", k, "--expires-in", "30m"}, {pass});
  expect_ok(short_timestamp);
  EXPECT_EQ(short_timestamp.err,
            "beta-repo: warning: --expires-in 30m expires in less than a day; clients refuse it once it has\n");

  const auto after_old_expiry = std::chrono::system_clock::now() + 2h;
  EXPECT_NO_THROW(w.refresh_client("state", root));
  EXPECT_THROW(w.refresh_client("state", root, after_old_expiry), tuf::RepositoryError);

  std::vector<std::string> check = {
      "check",          "--repo",  w.server->url("/"),   "--root", w.path("root.json"), "--ca",
      w.path("ca.pem"), "--state", w.path("check-state")};
  test::write_file(w.path("ca.pem"), w.server->ca_pem());
  check.insert(check.end(), {"--margin", "3h"});
  const ProcessResult expiring = repo_tool(check);
  EXPECT_EQ(expiring.exit_status, 1);
  EXPECT_EQ(expiring.err, "beta-repo: expiring within the margin: timestamp, snapshot\n");

  // The scheduled run re-signs both with the online key alone.
  const ProcessResult resigned =
      repo_tool({"timestamp", "--repo", w.www.string(), "--keys", k, "--expires-in", "7d"}, {pass});
  expect_ok(resigned);
  EXPECT_EQ(resigned.err, "");
  EXPECT_NE(resigned.out.find("snapshot version 2 re-signed\n"), std::string::npos) << resigned.out;
  EXPECT_NE(resigned.out.find("timestamp version 2 signed"), std::string::npos) << resigned.out;
  const Refreshed later = w.refresh_client("state", root, after_old_expiry);
  EXPECT_EQ(later.manifest.at("Version").as_int64(), 1);

  const ProcessResult fine = repo_tool(check);
  EXPECT_EQ(fine.exit_status, 0) << fine.err;
  EXPECT_NE(fine.out.find("timestamp version 2 expires "), std::string::npos) << fine.out;
  // The 7-day timestamp expires before the 30-day snapshot it re-signed.
  const std::string timestamp_expires = named_after(fine.out, "timestamp version 2 expires ");
  EXPECT_NE(fine.out.find("first to expire: timestamp version 2 at " + timestamp_expires + "\n"), std::string::npos)
      << fine.out;
  EXPECT_EQ(fine.out.find("within the margin"), std::string::npos) << fine.out;

  // A timestamp outliving the targets, which the online key cannot renew:
  // written, but a failure for the scheduler to alert on.
  const ProcessResult outlived =
      repo_tool({"timestamp", "--repo", w.www.string(), "--keys", k, "--expires-in", "100d"}, {pass});
  EXPECT_EQ(outlived.exit_status, 1);
  EXPECT_NE(outlived.err.find("beta-repo: targets version 1 expires at "), std::string::npos) << outlived.err;
  EXPECT_EQ(
      repo_tool({"timestamp", "--repo", w.www.string(), "--keys", k, "--expires-in", "3651d"}, {pass}).exit_status, 2);
}

TEST(BetaRepoOwners, SignersSeeWhatTheySignAndRootKeysRotate) {
  World w;
  const std::string a = w.path("owner-a"), b = w.path("owner-b"), a2 = w.path("owner-a-again");
  expect_ok(repo_tool({"keygen", "--keys", a}, {kPassA, kOnlineA}));
  expect_ok(repo_tool({"keygen", "--keys", b}, {kPassB, kOnlineB}));
  expect_ok(repo_tool({"keygen", "--keys", a2}, {kPassA, kOnlineA}));

  // A root naming only A's keys: B's signature would hand the repository to
  // A, so B's sign refuses it unless forced.
  expect_ok(repo_tool({"root", "propose", "--owner", a, "--owner", a2, "--out", w.path("taken.json")}));
  const std::string taken = test::read_file(w.path("taken.json"));
  const ProcessResult refused = repo_tool({"sign", "--keys", b, "--document", w.path("taken.json")}, {kPassB});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_NE(refused.err.find("does not list your root key"), std::string::npos) << refused.err;
  EXPECT_NE(refused.out.find("owner policy: two-owner-v1"), std::string::npos) << refused.out;
  EXPECT_EQ(test::read_file(w.path("taken.json")), taken);
  expect_ok(repo_tool({"sign", "--keys", b, "--document", w.path("taken.json"), "--force"}, {kPassB}));

  // A fair root shows each owner their own key ids. Each owner proposing it
  // alone writes the same document.
  const std::string expires = publish::expires_in(24h * 30);
  expect_ok(
      repo_tool({"root", "propose", "--owner", a, "--owner", b, "--out", w.path("root1.json"), "--expires", expires}));
  expect_ok(repo_tool(
      {"root", "propose", "--owner", b, "--owner", a, "--out", w.path("root1.b.json"), "--expires", expires}));
  EXPECT_EQ(test::read_file(w.path("root1.b.json")), test::read_file(w.path("root1.json")));
  const auto copies1 = sign_copies(w.path("root1.json"), {a, b}, {kPassA, kPassB});
  const std::string a_root = publish::key_id_of(json::parse(test::read_file(fs::path(a) / "root.pub")));
  const ProcessResult shown = repo_tool({"sign", "--keys", a, "--document", copies1[0]}, {kPassA});
  EXPECT_NE(shown.out.find(a_root + "  (yours)"), std::string::npos) << shown.out;
  expect_ok(publish("root", w, copies1, {"--out", w.path("root.json")}));
  const std::string root1 = test::read_file(w.path("root.json"));
  release_by_two(w, {a, b});
  EXPECT_EQ(w.refresh_client("state", root1).manifest.at("Version").as_int64(), 1);

  // Both owners replace their root keys. Root version 2 signed by the new
  // keys alone lacks the previous root's threshold: refused by the tool and,
  // forced onto the server, by the client.
  std::vector<std::string> retired;
  const std::string old_root_a = root_key_id(a), old_root_b = root_key_id(b);
  for (const auto& [dir, pass] : {std::pair{a, kPassA}, std::pair{b, kPassB}}) {
    const ProcessResult replaced = repo_tool({"keygen", "--keys", dir, "--slot", "root", "--replace"}, {pass});
    expect_ok(replaced);
    retired.push_back(named_after(replaced.out, "retired the old key as "));
    EXPECT_TRUE(fs::exists(retired.back())) << replaced.out;
  }
  expect_ok(repo_tool(
      {"root", "propose", "--owner", a, "--owner", b, "--repo", w.www.string(), "--out", w.path("root2.json")}));
  const auto copies2 = sign_copies(w.path("root2.json"), {a, b}, {kPassA, kPassB});
  const ProcessResult unbacked = publish("root", w, copies2);
  EXPECT_EQ(unbacked.exit_status, 2);
  const tuf::Metadata candidate = tuf::Metadata::parse(test::read_file(copies2[0]));
  const std::string merged =
      publish::merge_signatures({test::read_file(copies2[0]), test::read_file(copies2[1])}, {&candidate}).document;
  // The previous root's keys are the ones missing.
  EXPECT_EQ(unbacked.err, "beta-repo: " + refusal_text(merged, root1) + "\n" +
                              signers_lines("root", 1, 2, {}, {{old_root_a, ""}, {old_root_b, ""}}));
  EXPECT_FALSE(fs::exists(w.www / "metadata" / "2.root.json"));
  test::write_file(w.www / "metadata" / "2.root.json", merged);
  EXPECT_THROW(w.refresh_client("state", root1), tuf::RepositoryError);
  fs::remove(w.www / "metadata" / "2.root.json");

  // Signed by the retired keys as well, it is published and clients follow.
  for (std::size_t i = 0; i < copies2.size(); ++i)
    expect_ok(repo_tool({"sign", "--keys", i == 0 ? a : b, "--key", retired[i], "--document", copies2[i]},
                        {i == 0 ? kPassA : kPassB}));
  expect_ok(publish("root", w, copies2));
  const Refreshed rotated = w.refresh_client("state", root1);
  EXPECT_EQ(rotated.updater->trusted_root().version(), 2);
  EXPECT_EQ(rotated.manifest.at("Version").as_int64(), 1);
}

// tuf-js, an independent client, follows a repository made by the two
// owners' command flow from its first root: across a timestamp key's
// rotation into root version 2, a second release and a renewed timestamp,
// each refresh keeping its state, downloading what was published.
TEST(BetaRepoOwners, TufJsFollowsWhatTwoOwnersPublish) {
  REQUIRE_TUF_JS(tuf_js);
  World w;
  const std::string a = w.path("owner-a"), b = w.path("owner-b");
  expect_ok(repo_tool({"keygen", "--keys", a}, {kPassA, kOnlineA}));
  expect_ok(repo_tool({"keygen", "--keys", b}, {kPassB, kOnlineB}));
  expect_ok(repo_tool({"root", "propose", "--owner", a, "--owner", b, "--out", w.path("root1.json")}));
  expect_ok(
      publish("root", w, sign_copies(w.path("root1.json"), {a, b}, {kPassA, kPassB}), {"--out", w.path("root.json")}));
  const std::string root1 = test::read_file(w.path("root.json"));
  release_by_two(w, {a, b}, "1");

  const test::TufJsClient client{w.dir / "tuf-js" / "metadata", w.dir / "tuf-js" / "targets",
                                 w.server->url("/metadata/"), w.server->url("/targets/"), w.server->ca_pem()};
  const std::vector<std::string> targets = {"release.json", "client/vto.exe"};
  // Refreshes tuf-js from its kept state; expects it to trust the served
  // documents and to hold the client's vto.exe and the served release.
  const auto follow = [&](std::int64_t root_version, std::int64_t release_version) {
    fs::remove_all(client.targets);
    const test::TufJsVerdict run = test::run_tuf_js(*tuf_js, w.dir / "tuf-js-work", client, root1, targets);
    ASSERT_FALSE(run.refresh_error) << *run.refresh_error;
    EXPECT_TRUE(run.target_errors.empty()) << run.target_errors.begin()->second;
    EXPECT_EQ(tuf::Metadata::parse(run.metadata.at("root.json")).version(), root_version);
    EXPECT_EQ(run.metadata.at("timestamp.json"), test::read_file(w.www / "metadata" / "timestamp.json"));
    EXPECT_EQ(run.stored.at("client%2Fvto.exe"), test::read_file(w.client / "vto.exe"));
    EXPECT_EQ(json::parse(run.stored.at("release.json")).at("Version").as_int64(), release_version);
  };
  follow(1, 1);

  // Owner A replaces the timestamp key; both sign root version 2 naming it.
  expect_ok(repo_tool({"keygen", "--keys", a, "--slot", "timestamp", "--replace"}, {kOnlineA}));
  expect_ok(repo_tool(
      {"root", "propose", "--owner", a, "--owner", b, "--repo", w.www.string(), "--out", w.path("root2.json")}));
  expect_ok(publish("root", w, sign_copies(w.path("root2.json"), {a, b}, {kPassA, kPassB})));
  test::write_file(w.client / "vto.exe", "vto.exe of release 2\n");
  release_by_two(w, {a, b}, "2");
  follow(2, 2);

  // The timer's renewal alone.
  const std::string before = test::read_file(w.www / "metadata" / "timestamp.json");
  expect_ok(repo_tool({"timestamp", "--repo", w.www.string(), "--keys", a, "--keys", b}, {kOnlineA, kOnlineB}));
  ASSERT_NE(test::read_file(w.www / "metadata" / "timestamp.json"), before);
  follow(2, 2);
}

}  // namespace
}  // namespace beta
