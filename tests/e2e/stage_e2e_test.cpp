// The real program's `stage`: the candidate of exactly the changed files, its
// marker, its progress lines byte for byte, packs rebuilt from the blocks the
// client already holds, resumption across runs, and a client tree that no run
// changes, whether it succeeds or fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "beta_install/manifest_id.h"
#include "platform/sha256.h"
#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::ReleaseSpec;
using test::add_block_map;
using test::noise;

constexpr const char* kFirstLine = "VTO_PROGRESS {\"Phase\": 0, \"Message\": \"Checking signed update metadata...\"}\n";
constexpr std::uint64_t kMiB = 1048576;
constexpr const char* kPack = "Data/Pack01.pf";

// The counters of one progress line, in the line's member order.
struct Progress {
  int phase;
  std::uint64_t files, index;
  std::string path;
  std::uint64_t downloaded, total, session, current, current_total;
  std::string message;
};

std::string line(const Progress& p) {
  json::Object o;
  o.push_back({"Phase", p.phase});
  o.push_back({"TotalFiles", p.files});
  o.push_back({"FileIndex", p.index});
  o.push_back({"CurrentFilePath", p.path});
  o.push_back({"DownloadedBytes", p.downloaded});
  o.push_back({"TotalBytes", p.total});
  o.push_back({"SessionDownloadedBytes", p.session});
  o.push_back({"CurrentFileBytes", p.current});
  o.push_back({"CurrentFileTotalBytes", p.current_total});
  o.push_back({"Message", p.message});
  return "VTO_PROGRESS " + json::dump(o, json::Separators::spaced) + "\n";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l + "\n");
  return out;
}

// Checks that `err` holds the `forced` lines in order, and that every other
// line is one the throttle may or may not let through: a transfer line of
// phase 4 or a pack block examination line of phase 3.
void expect_forced_lines(const std::string& err, const std::vector<std::string>& forced) {
  static const std::regex throttled(
      R"(VTO_PROGRESS \{"Phase": (4, .*"Message": ""|3, .*"Message": "Checking reusable pack blocks: [0-9]+/[0-9]+ bytes")\}
)");
  std::size_t next = 0;
  for (const auto& l : lines_of(err)) {
    if (next < forced.size() && l == forced[next])
      ++next;
    else
      EXPECT_TRUE(std::regex_match(l, throttled)) << "unexpected line: " << l;
  }
  EXPECT_EQ(next, forced.size()) << "missing: " << (next < forced.size() ? forced[next] : "") << "in:\n" << err;
}

// Everything in the client except the workspace: relative path to content,
// "<dir>" or "<link> target".
std::map<std::string, std::string> client_tree(const fs::path& client) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(client)) return tree;
  for (auto it = fs::recursive_directory_iterator(client); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), client).generic_string();
    if (rel == ".launcher") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink())
      tree[rel] = "<link> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      tree[rel] = "<dir>";
    else
      tree[rel] = test::read_file(it->path());
  }
  return tree;
}

class StageE2e : public ::testing::Test {
 protected:
  test::ProcessResult stage() { return test::run_guard(args()); }
  std::vector<std::string> args() const {
    return {"stage", "--client", client().string(), "--state", (dir / "state").string()};
  }
  fs::path client() const { return dir / client_name; }

  // Publishes `release` with `document` as its release.json (the release's
  // own document when absent) and returns the document.
  json::Value publish(const ReleaseSpec& release, std::optional<json::Value> document = {}) {
    json::Value doc = document ? *document : release.manifest();
    repo.publish(release, json::dump(doc, json::Separators::compact));
    return doc;
  }
  fs::path candidate(const json::Value& doc) const {
    return client() / ".launcher/staging" / ("release-" + manifest_id(doc));
  }
  std::string marker(const json::Value& doc) const { return test::read_file(candidate(doc) / "update.json"); }
  static std::string finished(const json::Value& doc, const std::vector<std::string>& changed) {
    std::string text = "{\"manifest\": \"" + manifest_id(doc) + "\", \"changed\": [";
    for (std::size_t i = 0; i < changed.size(); ++i) text += (i ? ", \"" : "\"") + changed[i] + "\"";
    return text + "]}";
  }
  std::string result(const json::Value& doc) const {
    json::Object r;
    r.push_back({"Manifest", doc});
    r.push_back({"ChangedFiles", json::Array{}});
    r.push_back({"StagedDirectory", test::shown_path(candidate(doc))});
    return json::dump(r, json::Separators::compact) + "\n";
  }
  // The requests for target `path` since request number `from`.
  std::vector<test::RequestRecord> requests_for(const std::string& path, std::size_t from = 0) {
    const std::string target = "/" + repo.builder().target_file("client/" + path);
    std::vector<test::RequestRecord> out;
    const auto all = repo.server().requests();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].target == target) out.push_back(all[i]);
    return out;
  }

  test::E2eDir dir;
  test::E2eRepository repo;
  std::string client_name = "client";
};

TEST_F(StageE2e, AMatchingClientGetsAnEmptyCandidateWithoutATargetRequest) {
  const auto release = ReleaseSpec::standard();
  const auto doc = publish(release);
  release.write_client(client());
  const auto before = client_tree(client());
  const auto r = stage();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, result(doc));
  const std::uint64_t n = release.files.size(), total = release.total_size();
  EXPECT_EQ(r.err, kFirstLine + line({3, n, 0, "", 0, total, 0, 0, 0, "Checking changed files..."}) +
                       line({6, 0, 0, "", 0, 0, 0, 0, 0, "Preparing installation and launcher restart..."}));
  EXPECT_EQ(marker(doc), finished(doc, {}));
  EXPECT_EQ(fs::directory_iterator(candidate(doc)) == fs::directory_iterator(), false);
  EXPECT_TRUE(fs::is_directory(client() / ".launcher/downloads"));
  EXPECT_EQ(client_tree(client()), before);
  for (const auto& request : repo.server().requests()) {
    EXPECT_FALSE(request.header("Range")) << request.target;
    EXPECT_EQ(request.target.find("/targets/client/"), std::string::npos) << request.target;
  }
}

TEST_F(StageE2e, StagesExactlyTheChangedFilesThenReusesThemAndFetchesAWrongOneAgain) {
  const auto release = ReleaseSpec::standard();
  const auto doc = publish(release);
  release.write_client(client());
  test::write_file(client() / "vto.exe", "drifted");
  fs::remove(client() / "Data/Pack03.hf");
  const auto before = client_tree(client());
  const std::uint64_t n = release.files.size(), total = release.total_size();
  const std::string hf = "content of Data/Pack03.hf\n", exe = "content of vto.exe\n";

  // Each run: the needed rows in manifest order, each with its transfer size.
  const auto expected_err = [&](std::uint64_t hf_size, std::uint64_t exe_size) {
    const std::uint64_t sum = hf_size + exe_size;
    return kFirstLine + line({3, n, 0, "", 0, total, 0, 0, 0, "Checking changed files..."}) +
           line({4, 2, 1, "Data/Pack03.hf", 0, sum, 0, 0, hf_size, ""}) +
           line({5, 2, 1, "Data/Pack03.hf", hf_size, sum, 0, 0, hf_size,
                 "Verified downloaded or reconstructed file."}) +
           line({4, 2, 2, "vto.exe", hf_size, sum, 0, 0, exe_size, ""}) +
           line({5, 2, 2, "vto.exe", sum, sum, 0, 0, exe_size, "Verified downloaded or reconstructed file."}) +
           line({6, 2, 2, "vto.exe", sum, sum, 0, 0, exe_size, "Preparing installation and launcher restart..."});
  };
  const auto check_candidate = [&] {
    EXPECT_EQ(test::read_file(candidate(doc) / "Data/Pack03.hf"), hf);
    EXPECT_EQ(test::read_file(candidate(doc) / "vto.exe"), exe);
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(candidate(doc)))
      names.insert(fs::relative(e.path(), candidate(doc)).generic_string());
    EXPECT_EQ(names, (std::set<std::string>{"Data", "Data/Pack03.hf", "vto.exe", "update.json"}));
    EXPECT_EQ(marker(doc), finished(doc, {"Data/Pack03.hf", "vto.exe"}));
    EXPECT_EQ(client_tree(client()), before);
  };

  auto r = stage();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, result(doc));
  EXPECT_EQ(r.err, expected_err(hf.size(), exe.size()));
  check_candidate();
  EXPECT_EQ(requests_for("vto.exe").size(), 1u);
  EXPECT_EQ(requests_for("Data/Pack03.hf").size(), 1u);

  // Everything staged already verifies: no target is fetched, and each row
  // still has its two lines, with transfer size 0.
  std::size_t mark = repo.server().request_count();
  r = stage();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, result(doc));
  EXPECT_EQ(r.err, expected_err(0, 0));
  check_candidate();
  EXPECT_TRUE(requests_for("vto.exe", mark).empty());
  EXPECT_TRUE(requests_for("Data/Pack03.hf", mark).empty());

  // A staged file of the right size and wrong content is fetched again; the
  // other is kept.
  test::write_file(candidate(doc) / "vto.exe", std::string(exe.size(), 'x'));
  mark = repo.server().request_count();
  r = stage();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, expected_err(0, exe.size()));
  check_candidate();
  EXPECT_EQ(requests_for("vto.exe", mark).size(), 1u);
  EXPECT_TRUE(requests_for("Data/Pack03.hf", mark).empty());
}

// A release whose Data/Pack01.pf carries a block map of 1 MiB blocks, four of
// them, the last a short one.
class StagePackE2e : public StageE2e {
 protected:
  void SetUp() override {
    release = ReleaseSpec::standard();
    for (auto& [path, content] : release.files)
      if (path == kPack) content = pack;
    doc = release.manifest();
    add_block_map(doc, kPack, pack);
    publish(release, doc);
    release.write_client(client());
  }
  // The pack with one byte of block `block` changed.
  std::string damaged(std::uint64_t block) const {
    std::string s = pack;
    s[block * kMiB + 17] = static_cast<char>(s[block * kMiB + 17] ^ 0x5a);
    return s;
  }
  static std::string range(std::uint64_t block, std::uint64_t size) {
    return "bytes=" + std::to_string(block * kMiB) + "-" + std::to_string(std::min(size, (block + 1) * kMiB) - 1);
  }

  const std::string pack = noise(3 * kMiB + 4321, 1);
  ReleaseSpec release;
  json::Value doc;
};

TEST_F(StagePackE2e, RebuildsThePackFromValidBlocksAndFetchesOnlyTheMissingOnes) {
  struct Case {
    const char* name;
    std::optional<std::string> live;    // absent: no live pack
    std::optional<std::string> staged;  // left in the candidate by an earlier run
    std::set<std::uint64_t> fetched;    // blocks requested by ranges
  };
  const std::uint64_t size = pack.size();
  const Case cases[] = {
      // Every block valid in the live file, which is longer: nothing fetched,
      // still checked whole and renamed into place.
      {"live pack with trailing bytes", pack + "trailing bytes", {}, {}},
      {"one damaged block", damaged(1), {}, {1}},
      {"no live pack", {}, {}, {0, 1, 2, 3}},
      // The staged output does not verify, so it is rebuilt from the live
      // blocks and the missing one.
      {"staged pack of the right size, wrong content", damaged(2), damaged(0), {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(client() / ".launcher/staging");
    fs::remove(client() / kPack);
    if (c.live) test::write_file(client() / kPack, *c.live);
    if (c.staged) test::write_file(candidate(doc) / kPack, *c.staged);
    const auto before = client_tree(client());
    const std::size_t mark = repo.server().request_count();

    const auto r = stage();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, result(doc));
    EXPECT_EQ(test::read_file(candidate(doc) / kPack), pack);
    EXPECT_FALSE(fs::exists(candidate(doc) / (std::string(kPack) + ".chunk-part")));
    EXPECT_EQ(marker(doc), finished(doc, {kPack}));
    EXPECT_EQ(client_tree(client()), before);

    std::set<std::string> ranges, expected_ranges;
    for (const auto& request : requests_for(kPack, mark)) ranges.insert(request.header("Range").value_or("none"));
    for (const auto block : c.fetched) expected_ranges.insert(range(block, size));
    EXPECT_EQ(ranges, expected_ranges);

    std::uint64_t transfer = 0;
    for (const auto block : c.fetched) transfer += std::min(size, (block + 1) * kMiB) - block * kMiB;
    const std::uint64_t n = release.files.size(), total = release.total_size();
    expect_forced_lines(
        r.err,
        {kFirstLine, line({3, n, 0, "", 0, total, 0, 0, 0, "Checking changed files..."}),
         line({4, 1, 1, kPack, 0, transfer, 0, 0, transfer, ""}),
         line({5, 1, 1, kPack, transfer, transfer, transfer, transfer, transfer, ""}),
         line({5, 1, 1, kPack, transfer, transfer, transfer, 0, transfer, "Verified downloaded or reconstructed file."}),
         line({6, 1, 1, kPack, transfer, transfer, transfer, 0, transfer,
               "Preparing installation and launcher restart..."})});
  }
}

TEST_F(StagePackE2e, APartialChangedInPlaceDuringTheDownloadIsRefusedAndNotStaged) {
  // Blocks 0 and 3 are reused from the live pack, 1 and 2 are fetched. While
  // the server holds both block requests, one byte of reused block 0 is
  // changed in the partial file itself (same file, same name): the rebuilt
  // pack no longer has the signed hash and must not reach the candidate.
  std::string live = damaged(1);
  live.replace(2 * kMiB, kMiB, damaged(2), 2 * kMiB, kMiB);
  test::write_file(client() / kPack, live);
  const auto before = client_tree(client());
  const fs::path partial = candidate(doc) / (std::string(kPack) + ".chunk-part");
  repo.server().hold_requests("/" + repo.builder().target_file("client/" + std::string(kPack)));

  test::ProcessResult r;
  std::thread run([&] { r = stage(); });
  const bool held = repo.server().wait_held(2, std::chrono::seconds(60));
  if (held) {
    std::fstream file(partial, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(5);
    file.put(static_cast<char>(pack[5] ^ 0x5a));
  }
  repo.server().release_held(2);
  run.join();
  ASSERT_TRUE(held) << "the run never held both block requests open";

  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  const auto lines = lines_of(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Reconstructed pack differs from complete signed TUF hash\n");
  for (const auto& l : lines) EXPECT_EQ(l.find("Verified downloaded or reconstructed file."), std::string::npos) << l;
  EXPECT_EQ(marker(doc), "{\"manifest\": \"" + manifest_id(doc) + "\", \"state\": \"preparing\"}");
  EXPECT_FALSE(fs::exists(candidate(doc) / kPack));
  EXPECT_EQ(fs::file_size(partial), pack.size()) << "the partial stays for the next run";
  EXPECT_EQ(client_tree(client()), before);
  std::set<std::string> ranges;
  for (const auto& request : requests_for(kPack)) ranges.insert(request.header("Range").value_or("none"));
  EXPECT_EQ(ranges, (std::set<std::string>{range(1, pack.size()), range(2, pack.size())}));
}

TEST_F(StageE2e, EveryPackAndWholeFileOfARunSharesAtMostFourConnections) {
  // Six packs with three of their four blocks to fetch each (so each goes to
  // the parallel download), and two small files and a large one fetched
  // whole: the refresh, every block and every file take connections from
  // one pool of at most four.
  ReleaseSpec release = ReleaseSpec::standard();
  std::vector<std::pair<std::string, std::string>> packs;
  for (int i = 0; i < 6; ++i)
    packs.emplace_back("Data/Packs/Pack" + std::to_string(10 + i) + ".pf", noise(3 * kMiB + 99, 20 + i));
  for (const auto& pack : packs) release.files.push_back(pack);
  release.files.emplace_back("Data/Movies/intro.bik", noise(9 * kMiB, 40));
  json::Value doc = release.manifest();
  for (const auto& [path, content] : packs) add_block_map(doc, path, content);
  publish(release, doc);
  release.write_client(client());
  for (const auto& [path, content] : packs) {
    std::string live = content;
    for (std::uint64_t block = 1; block < 4; ++block)
      live[block * kMiB + 5] = static_cast<char>(live[block * kMiB + 5] ^ 0x5a);
    test::write_file(client() / path, live);
  }
  test::write_file(client() / "vto.exe", "drifted");
  fs::remove(client() / "Data/Pack03.hf");
  fs::remove(client() / "Data/Movies/intro.bik");
  const std::size_t before = repo.server().connection_count();

  const auto r = stage();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  for (const auto& [path, content] : packs) {
    EXPECT_EQ(test::read_file(candidate(doc) / path), content) << path;
    EXPECT_EQ(requests_for(path).size(), 3u) << path;
  }
  EXPECT_EQ(test::read_file(candidate(doc) / "Data/Movies/intro.bik"), noise(9 * kMiB, 40));
  EXPECT_LE(repo.server().connection_count() - before, 4u);
  // The live files were checked on several threads; the needed rows are
  // still listed in manifest order.
  std::set<std::string> changed = {"vto.exe", "Data/Pack03.hf", "Data/Movies/intro.bik"};
  for (const auto& pack : packs) changed.insert(pack.first);
  std::vector<std::string> in_order;
  for (const auto& file : release.files)
    if (changed.contains(file.first)) in_order.push_back(file.first);
  EXPECT_EQ(marker(doc), finished(doc, in_order));
}

TEST_F(StageE2e, PacksPreparedTogetherFailWithTheEarliestRowAndThenStageAsOneAfterTheOther) {
  // Three packs with one changed block each in their live files. A folder in
  // the place of a partial makes that pack's preparation fail: the run ends
  // with the earliest such row's failure, a pack before it was prepared in
  // full, and once the folders are gone exactly the changed blocks are
  // fetched.
  ReleaseSpec release = ReleaseSpec::standard();
  std::vector<std::pair<std::string, std::string>> packs;
  for (int i = 0; i < 3; ++i)
    packs.emplace_back("Data/Packs/Pack2" + std::to_string(i) + ".pf", noise(3 * kMiB + 77, 60 + i));
  for (const auto& pack : packs) release.files.push_back(pack);
  json::Value doc = release.manifest();
  for (const auto& [path, content] : packs) add_block_map(doc, path, content);
  publish(release, doc);
  release.write_client(client());
  for (std::size_t i = 0; i < packs.size(); ++i) {
    std::string live = packs[i].second;
    live[i * kMiB + 9] = static_cast<char>(live[i * kMiB + 9] ^ 0x5a);
    test::write_file(client() / packs[i].first, live);
  }
  const auto partial = [&](std::size_t i) { return candidate(doc) / (packs[i].first + ".chunk-part"); };
  // The last line of a failed run names the partial it could not open.
  const auto names_partial = [&](const std::string& err, std::size_t i) {
    const std::string name = fs::path(packs[i].first).filename().string() + ".chunk-part'";
    return !err.empty() && lines_of(err).back().find(name) != std::string::npos;
  };

  fs::create_directories(partial(1));
  fs::create_directories(partial(2));
  auto r = stage();
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(names_partial(r.err, 1)) << r.err;
  EXPECT_EQ(fs::file_size(partial(0)), packs[0].second.size());
  EXPECT_TRUE(requests_for(packs[0].first).empty());

  fs::remove(partial(1));
  r = stage();
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(names_partial(r.err, 2)) << r.err;

  fs::remove(partial(2));
  r = stage();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  for (std::size_t i = 0; i < packs.size(); ++i) {
    SCOPED_TRACE(packs[i].first);
    EXPECT_EQ(test::read_file(candidate(doc) / packs[i].first), packs[i].second);
    const auto requests = requests_for(packs[i].first);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"),
              "bytes=" + std::to_string(i * kMiB) + "-" + std::to_string((i + 1) * kMiB - 1));
  }
  std::vector<std::string> changed;
  for (const auto& pack : packs) changed.push_back(pack.first);
  EXPECT_EQ(marker(doc), finished(doc, changed));
}

// A large whole file, fetched by ranges through the resumable fetcher.
TEST_F(StageE2e, AKilledRunIsResumedByTheNextWithoutFetchingAVerifiedByteTwice) {
  const std::string movie = "Data/Movies/intro.bik";
  const std::string bytes = noise(9 * kMiB + 123, 2);
  auto release = ReleaseSpec::standard();
  release.files.emplace_back(movie, bytes);
  const auto doc = publish(release);
  release.write_client(client());
  fs::remove(client() / movie);
  const auto before = client_tree(client());

  // The server stops sending after 3 MiB; the run is killed once they are
  // saved.
  const std::uint64_t cut = 3 * kMiB;
  const std::string target = "/" + repo.builder().target_file("client/" + movie);
  test::Fault stall;
  stall.stall = test::Stall{cut, std::chrono::milliseconds(120000)};
  repo.server().set_fault(target, stall);
  {
    const test::Command guard = test::guard_command(args());
    test::ChildProcess run(guard.program, guard.args);
    std::optional<fs::path> part;
    for (int i = 0; i < 1200 && !part; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(client() / ".launcher/downloads", ec))
        if (e.path().extension() == ".part" && fs::file_size(e.path(), ec) == cut) part = e.path();
    }
    ASSERT_TRUE(part) << "the first run never saved the first 3 MiB";
    run.kill_and_wait(SIGKILL);
  }
  EXPECT_EQ(client_tree(client()), before);
  EXPECT_EQ(marker(doc), "{\"manifest\": \"" + manifest_id(doc) + "\", \"state\": \"preparing\"}");
  repo.server().clear_faults();

  const std::size_t mark = repo.server().request_count();
  const auto r = stage();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, result(doc));
  EXPECT_EQ(test::read_file(candidate(doc) / movie), bytes);
  EXPECT_EQ(client_tree(client()), before);
  const auto first = requests_for(movie);
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first.front().header("Range"), "bytes=0-" + std::to_string(bytes.size() - 1));
  const auto resumed = requests_for(movie, mark);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].header("Range"), "bytes=" + std::to_string(cut) + "-" + std::to_string(bytes.size() - 1));
  // Only the bytes this run received count as its session's.
  const std::uint64_t n = release.files.size(), total = release.total_size(), size = bytes.size();
  expect_forced_lines(r.err,
                      {kFirstLine, line({3, n, 0, "", 0, total, 0, 0, 0, "Checking changed files..."}),
                       line({4, 1, 1, movie, 0, size, 0, 0, size, ""}),
                       line({5, 1, 1, movie, size, size, size - cut, size, size, ""}),
                       line({5, 1, 1, movie, size, size, size - cut, 0, size,
                             "Verified downloaded or reconstructed file."}),
                       line({6, 1, 1, movie, size, size, size - cut, 0, size,
                             "Preparing installation and launcher restart..."})});
}

TEST_F(StageE2e, AFailedRunLeavesTheClientTreeAsItWas) {
  struct Case {
    const char* name;
    std::function<void(ReleaseSpec&)> setup;  // before publishing and writing the client
    std::function<void()> after;              // after both
    std::string message;
    bool candidate;  // the run got as far as the preparing marker
  };
  const Case cases[] = {
      {"an unexpected executable in the client",
       [this](ReleaseSpec&) { test::write_file(client() / "Data/evil.dll", "x"); }, {},
       "Unexpected executable or protected resource: Data/evil.dll", false},
      {"a release file named like the staging marker",
       [](ReleaseSpec& r) { r.files.emplace_back("Update.JSON", "{}"); }, {},
       "Release file conflicts with staging marker: Update.JSON", false},
      {"a linked staging directory",
       [this](ReleaseSpec&) {
         fs::create_directories(client() / ".launcher");
         fs::create_directories(dir / "elsewhere");
         fs::create_directory_symlink(dir / "elsewhere", client() / ".launcher/staging");
       },
       {}, "Reparse point: .launcher/staging/probe", false},
      {"a server that will not send ranges of a pack", {},
       [this] {
         // Every block of the live pack but one is reused; the one missing
         // block is refused with the server's answer.
         test::write_file(client() / "Data/Pack01.pf", "changed");
         repo.server().set_fault("/" + repo.builder().target_file("client/Data/Pack01.pf"),
                                   test::Fault::with_status(200));
       },
       "Partial pack server must honor ranges; full download refused", true},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_name = "client" + std::to_string(++number);
    repo.server().clear_faults();
    auto release = ReleaseSpec::standard();
    if (c.setup) c.setup(release);
    json::Value document = release.manifest();
    if (c.after) {
      // One block map over the small pack: a single 1 MiB block.
      for (auto& row : document.find("Files")->as_array())
        if (row.at("Path").as_string() == kPack) {
          json::Object chunks;
          chunks.push_back({"Schema", 1});
          chunks.push_back({"BlockSize", kMiB});
          chunks.push_back({"Hashes", json::Array{platform::sha256_hex("content of Data/Pack01.pf\n")}});
          row.set("Chunks", std::move(chunks));
        }
    }
    const auto doc = publish(release, document);
    release.write_client(client());
    if (c.after) c.after();
    const auto before = client_tree(client());

    const auto r = stage();
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    const auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), kFirstLine);
    EXPECT_EQ(lines.back(), c.message + "\n");
    EXPECT_EQ(client_tree(client()), before);
    if (c.candidate)
      EXPECT_EQ(marker(doc), "{\"manifest\": \"" + manifest_id(doc) + "\", \"state\": \"preparing\"}");
    else
      EXPECT_FALSE(fs::exists(candidate(doc)));
  }
}

TEST_F(StageE2e, ALinkedDownloadsDirectoryIsRefusedBeforeTheFirstLineAndAnyRequest) {
  repo.publish(ReleaseSpec::standard());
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
