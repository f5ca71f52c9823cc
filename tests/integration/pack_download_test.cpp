// Pack reconstruction against the HTTPS test server: which blocks are reused
// and which cross the network, what each request asks for, how many are open
// at once, how a refused or interrupted download leaves the partial file for
// the next attempt, and the free-space bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "beta_guard/security_error.h"
#include "beta_pack/pack_plan.h"
#include "platform/sha256.h"
#include "support/https_server.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fault;
using test::HttpsServer;

constexpr std::uint64_t kBlock = 1048576;
// Eleven blocks, the last one short.
constexpr std::uint64_t kSize = 10 * kBlock + 12345;
constexpr std::uint64_t kBlocks = 11;
constexpr std::uint64_t kPlenty = std::uint64_t{1} << 50;
constexpr const char* kInterrupted = "Partial pack download interrupted; reopen to resume verified blocks";

using test::random_bytes;

std::string range_of(std::uint64_t index) {
  return "bytes=" + std::to_string(index * kBlock) + "-" + std::to_string(std::min(kSize, (index + 1) * kBlock) - 1);
}

std::string with_block_changed(std::string bytes, std::uint64_t index) {
  bytes[index * kBlock + 7] = static_cast<char>(bytes[index * kBlock + 7] ^ 0x5a);
  return bytes;
}

struct Report {
  std::uint64_t current;
  std::uint64_t total;
  TransferState state;
  bool operator==(const Report&) const = default;
};

class PackDownloadTest : public ::testing::Test {
 protected:
  PackDownloadTest() {
    content = random_bytes(kSize, 7);
    json::Array hashes;
    for (std::uint64_t i = 0; i < kBlocks; ++i)
      hashes.emplace_back(platform::sha256_hex(std::string_view(content).substr(i * kBlock, kBlock)));
    row = json::Object{{"Path", "Data/Pack01.pf"},
                       {"Size", kSize},
                       {"Sha256", platform::sha256_hex(content)},
                       {"Chunks", json::Object{{"Schema", 1}, {"BlockSize", kBlock}, {"Hashes", std::move(hashes)}}}};
    serve(content);
  }

  // Serves `bytes` as the pack's hash-named target.
  void serve(const std::string& bytes) {
    test::write_file(tmp / "www/targets/client/Data" / (platform::sha256_hex(content) + ".Pack01.pf"), bytes);
  }
  void live(const std::string& bytes) { test::write_file(base, bytes); }
  // A live file equal to the new pack but for the blocks `changed`.
  void live_with_changed(const std::vector<std::uint64_t>& changed) {
    std::string bytes = content;
    for (const std::uint64_t index : changed) bytes = with_block_changed(bytes, index);
    live(bytes);
  }

  PackPlan plan() {
    std::optional<PackPlan> p = prepare_pack(base, output, row, {}, [](const fs::path&) { return kPlenty; });
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }

  PackDownloadSettings settings(std::optional<int> workers) {
    PackDownloadSettings s;
    s.workers = workers;
    s.https.extra_ca_pem = server.ca_pem();
    s.sleeper = [this](std::chrono::seconds pause) {
      std::lock_guard guard(mutex);
      pauses.push_back(static_cast<int>(pause.count()));
    };
    s.report = [this](std::uint64_t current, std::uint64_t total, TransferState state) {
      // Reports must come one at a time; the lock below would hide an
      // overlap from the recorder, so count the callers first.
      if (++inside > 1) overlapped = true;
      {
        std::lock_guard guard(mutex);
        reports.push_back({current, total, state});
      }
      --inside;
      if (on_report) on_report(Report{current, total, state});
    };
    return s;
  }

  std::vector<std::string> ranges_since(std::size_t first) const {
    std::vector<std::string> out;
    const auto log = server.requests();
    for (std::size_t i = first; i < log.size(); ++i) out.push_back(log[i].header("Range").value_or(""));
    return out;
  }

  // Runs the download of `p` with four workers on its own thread against a
  // server that holds every block request, letting one go only while the
  // client has the full window open (four, or fewer near the end), so a fifth
  // concurrent request would be seen and a window that does not refill would
  // stall. Rethrows the download's failure.
  PackDownloadResult download_released_one_by_one(const PackPlan& p) {
    std::exception_ptr failure;
    std::optional<PackDownloadResult> result;
    std::thread downloader([&] {
      try {
        result = p.download(target_base, settings(4));
      } catch (...) {
        failure = std::current_exception();
      }
    });
    const std::uint64_t count = p.missing.size();
    std::uint64_t released = 0;
    for (; released < count; ++released) {
      const std::size_t window = std::min<std::uint64_t>(4, count - released);
      if (!server.wait_held(window, 60s)) {
        ADD_FAILURE() << "the client never held " << window << " requests open";
        break;
      }
      server.release_held(1);
    }
    // Only what the loop did not let go, so that no release is left over for
    // a later download.
    server.release_held(count - released);
    downloader.join();
    if (failure) std::rethrow_exception(failure);
    return *result;
  }

  // Checks that the reports start at 0, stay within `total`, never overlap,
  // and (for a download that got that far) end with "verifying".
  void expect_reports_bounded(std::uint64_t total, bool finished = true) const {
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (Report{0, total, TransferState::downloading}));
    if (finished) {
      EXPECT_EQ(reports.back(), (Report{total, total, TransferState::verifying}));
    }
    for (const Report& r : reports) EXPECT_LE(r.current, total);
    EXPECT_FALSE(overlapped) << "two reports ran at once";
  }

  test::TempDir tmp;
  HttpsServer server{tmp / "www"};
  std::string target_base = server.url("/targets/");
  fs::path base = tmp / "client/Data/Pack01.pf";
  fs::path output = tmp / "stage/Data/Pack01.pf";
  fs::path partial = tmp / "stage/Data/Pack01.pf.chunk-part";
  std::string content;
  json::Value row;

  // Called after each report is recorded, on the reporting thread.
  std::function<void(const Report&)> on_report;
  std::mutex mutex;
  std::vector<Report> reports;
  std::vector<int> pauses;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
};

#define EXPECT_THROW_MSG(statement, message)                 \
  try {                                                      \
    statement;                                               \
    ADD_FAILURE() << "no exception; expected: " << message;  \
  } catch (const SecurityError& e) {                         \
    EXPECT_STREQ(e.what(), message);                         \
  }

TEST_F(PackDownloadTest, OneDifferingBlockIsFetchedAloneWithExactHeaders) {
  for (const std::uint64_t changed : {std::uint64_t{3}, kBlocks - 1}) {
    SCOPED_TRACE(changed);
    fs::remove_all(tmp / "stage");
    live(with_block_changed(content, changed));
    const std::size_t before = server.request_count();
    reports.clear();

    const PackPlan p = plan();
    const std::uint64_t length = p.block_length(changed);
    EXPECT_EQ(p.missing, std::vector<std::uint64_t>{changed});
    EXPECT_EQ(p.reused_bytes, kSize - length);
    EXPECT_EQ(fs::file_size(partial), kSize);

    // Four workers are allowed by default; one missing block still goes alone.
    const PackDownloadResult result = p.download(target_base, settings(std::nullopt));
    EXPECT_EQ(result.downloaded_bytes, length);
    EXPECT_EQ(result.reused_bytes, kSize - length);
    EXPECT_EQ(json::dump(result.to_json(), json::Separators::compact),
              "{\"DownloadedBytes\":" + std::to_string(length) + ",\"ReusedBytes\":" + std::to_string(kSize - length) +
                  "}");

    const auto log = server.requests();
    ASSERT_EQ(log.size(), before + 1);
    const test::RequestRecord& request = log.back();
    EXPECT_EQ(request.target, "/targets/client/Data/" + platform::sha256_hex(content) + ".Pack01.pf");
    EXPECT_EQ(request.header("Range"), range_of(changed));
    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
    EXPECT_EQ(request.header("User-Agent"), "SilverTangent-Verified-PartialPacks/1");

    EXPECT_EQ(test::read_file(output), content);
    EXPECT_FALSE(fs::exists(partial));
    expect_reports_bounded(length);
  }
}

TEST_F(PackDownloadTest, ManyMissingBlocksKeepAtMostFourRequestsOpen) {
  // No live pack: every block is fetched.
  server.hold_requests("/targets/client/");
  const PackPlan p = plan();
  ASSERT_EQ(p.missing.size(), kBlocks);

  const std::optional<PackDownloadResult> result = download_released_one_by_one(p);
  EXPECT_EQ(server.peak_held(), 4u);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->downloaded_bytes, kSize);
  EXPECT_EQ(result->reused_bytes, 0u);
  const auto log = server.requests();
  std::set<std::string> ranges;
  for (const auto& r : log) {
    EXPECT_EQ(r.header("User-Agent"), "SilverTangent-Verified-PartialPacks/2");
    EXPECT_EQ(r.header("Accept-Encoding"), "identity");
    ranges.insert(r.header("Range").value_or(""));
  }
  EXPECT_EQ(log.size(), kBlocks);
  EXPECT_EQ(ranges.size(), kBlocks);
  // Each worker keeps its connection: no handshake per block.
  EXPECT_LE(server.connection_count(), 4u);
  EXPECT_EQ(test::read_file(output), content);
  expect_reports_bounded(kSize);
}

TEST_F(PackDownloadTest, DownloadsSharingOneClientShareItsFourConnections) {
  // One client for several packs, four workers each: the workers of every
  // download take their connections from it at the same time, and no
  // download adds connections of its own.
  auto client = std::make_shared<platform::HttpsClient>(refusing_redirects(settings(4).https));
  PackDownloadSettings shared = settings(4);
  shared.opener = [client](const std::string& url, const platform::Headers& headers) {
    return client->get(url, headers);
  };
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    fs::remove_all(tmp / "stage");
    live_with_changed({0, 2, 3, kBlocks - 1});
    const PackDownloadResult result = plan().download(target_base, shared);
    EXPECT_EQ(result.downloaded_bytes, 3 * kBlock + (kSize - (kBlocks - 1) * kBlock));
    EXPECT_EQ(test::read_file(output), content);
  }
  EXPECT_EQ(server.request_count(), 12u);
  EXPECT_LE(server.connection_count(), 4u);
}

TEST_F(PackDownloadTest, NothingMissingSendsNoRequestButStillChecksTheWholeFile) {
  live(content);
  {
    const PackPlan p = plan();
    EXPECT_TRUE(p.missing.empty());
    EXPECT_EQ(p.reused_bytes, kSize);
    EXPECT_EQ(p.download(target_base, settings(4)).downloaded_bytes, 0u);
    EXPECT_EQ(reports, (std::vector<Report>{{0, 0, TransferState::downloading}, {0, 0, TransferState::verifying}}));
    EXPECT_EQ(test::read_file(output), content);
  }
  // Every block matches its map but the file is not the signed one: the
  // whole-file check refuses it and nothing reaches the output.
  fs::remove(output);
  row.set("Sha256", platform::sha256_hex("another file"));
  const PackPlan p = plan();
  EXPECT_TRUE(p.missing.empty());
  EXPECT_THROW_MSG(p.download(target_base, settings(4)), "Reconstructed pack differs from complete signed TUF hash");
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(fs::file_size(partial), kSize);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PackDownloadTest, ReusedBlocksAroundTheMissingOnesJoinTheFetchedOnesInTheWholeFileCheck) {
  // Blocks 0-1, 4 and 8-10 (the short last one) are reused from the live
  // file; 2-3 and 5-7 are fetched, in parallel, while the server lets one
  // request go at a time. The whole-file check covers the reused runs and the
  // fetched gaps between them: the signed file passes, and a file whose every
  // block matches the map but whose whole hash is not the row's is refused.
  const std::vector<std::uint64_t> changed = {2, 3, 5, 6, 7};
  live_with_changed(changed);
  server.hold_requests("/targets/client/");
  const std::uint64_t fetched = 5 * kBlock;

  struct Case {
    const char* name;
    std::string sha256;  // the row's whole-file hash
    const char* message;
  };
  const Case cases[] = {
      {"signed file", platform::sha256_hex(content), nullptr},
      {"blocks match, file does not", platform::sha256_hex(content + "x"),
       "Reconstructed pack differs from complete signed TUF hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "stage");
    reports.clear();
    row.set("Sha256", c.sha256);
    // The block URL is named after the row's hash.
    test::write_file(tmp / "www/targets/client/Data" / (c.sha256 + ".Pack01.pf"), content);
    const PackPlan p = plan();
    ASSERT_EQ(p.missing, changed);
    if (c.message == nullptr) {
      const PackDownloadResult result = download_released_one_by_one(p);
      EXPECT_EQ(result.downloaded_bytes, fetched);
      EXPECT_EQ(result.reused_bytes, kSize - fetched);
      EXPECT_EQ(test::read_file(output), content);
      EXPECT_FALSE(fs::exists(partial));
    } else {
      EXPECT_THROW_MSG(download_released_one_by_one(p), c.message);
      EXPECT_FALSE(fs::exists(output));
      EXPECT_EQ(test::read_file(partial), content) << "every block stays for the next attempt";
    }
    expect_reports_bounded(fetched);
  }
}

TEST_F(PackDownloadTest, APartialChangedBeforeTheWholeFileCheckIsJudgedAsItStands) {
  // Blocks 0-1 are reused, 2-3 and 5-7 fetched in parallel while the server
  // holds the requests. Just before the whole-file check the partial is
  // replaced by another file, or one of its blocks is changed in place (the
  // same file under the same name): the check must judge the file as it
  // stands then, never the old file's bytes joined to the new file's rest,
  // nor bytes read before the change.
  const std::vector<std::uint64_t> changed = {2, 3, 5, 6, 7};
  live_with_changed(changed);
  server.hold_requests("/targets/client/");
  const auto replace_with = [&](const std::string& bytes) {
    test::write_file(tmp / "stage/Data/replacement", bytes);
    fs::rename(tmp / "stage/Data/replacement", partial);
  };
  const auto change_in_place = [&](std::uint64_t block) {
    std::fstream file(partial, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(block * kBlock + 7));
    file.put(static_cast<char>(content[block * kBlock + 7] ^ 0x5a));
  };
  const char* kDiffers = "Reconstructed pack differs from complete signed TUF hash";
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* message;
  };
  const Case cases[] = {
      {"replaced by a copy of the finished file", [&] { replace_with(content); }, nullptr},
      {"replaced, first block differs", [&] { replace_with(with_block_changed(content, 0)); }, kDiffers},
      {"reused block changed in place", [&] { change_in_place(0); }, kDiffers},
      {"fetched block changed in place", [&] { change_in_place(6); }, kDiffers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "stage");
    const PackPlan p = plan();
    ASSERT_EQ(p.missing, changed);
    on_report = [&](const Report& r) {
      if (r.state == TransferState::verifying) c.change();
    };
    if (c.message == nullptr) {
      download_released_one_by_one(p);
      EXPECT_EQ(test::read_file(output), content);
    } else {
      EXPECT_THROW_MSG(download_released_one_by_one(p), c.message);
      EXPECT_FALSE(fs::exists(output));
      EXPECT_EQ(fs::exists(partial) ? fs::file_size(partial) : 0, kSize) << "the partial stays for the next attempt";
    }
  }
  on_report = nullptr;
}

TEST_F(PackDownloadTest, WrongBlockIsRefusedAtOnceAndTheNextPlanReusesWhatWasWritten) {
  struct Case {
    int workers;
    std::uint64_t bad;
    // At most this many blocks are not on disk when the bad block fails: one
    // at a time writes in order, so the bad block and every later one; four
    // at a time asks for the last block only after seven others were
    // written, so it and at most three still in flight.
    std::size_t most_missing;
  };
  for (const Case c : {Case{1, 2, kBlocks - 2}, Case{4, kBlocks - 1, 4}}) {
    SCOPED_TRACE(c.workers);
    fs::remove_all(tmp / "stage");
    serve(with_block_changed(content, c.bad));
    const std::size_t before = server.request_count();

    EXPECT_THROW_MSG(plan().download(target_base, settings(c.workers)),
                     "Downloaded pack block hash differs from signed map");
    const auto first = ranges_since(before);
    EXPECT_EQ(std::count(first.begin(), first.end(), range_of(c.bad)), 1) << "a bad block is never retried";
    EXPECT_TRUE(pauses.empty());
    EXPECT_FALSE(fs::exists(output));

    serve(content);
    const PackPlan again = plan();
    EXPECT_TRUE(std::find(again.missing.begin(), again.missing.end(), c.bad) != again.missing.end());
    EXPECT_LE(again.missing.size(), c.most_missing);
    if (c.workers == 1) {
      EXPECT_EQ(again.missing.front(), c.bad);
      EXPECT_EQ(again.missing.size(), c.most_missing);
    }

    const std::size_t second_start = server.request_count();
    again.download(target_base, settings(c.workers));
    std::vector<std::string> second = ranges_since(second_start);
    std::vector<std::string> expected;
    for (const std::uint64_t index : again.missing) expected.push_back(range_of(index));
    std::sort(second.begin(), second.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(second, expected) << "only the blocks not on disk are fetched again";
    EXPECT_EQ(test::read_file(output), content);
  }
}

TEST_F(PackDownloadTest, FullAnswerIsRefusedWithoutRetry) {
  struct Case {
    int workers;
    const char* message;
  };
  Fault full = Fault::with_status(200);
  full.remove_headers = {"Content-Range"};
  server.set_prefix_fault("/targets/client/", full);
  for (const Case c : {Case{1, "Partial pack server must honor ranges; full download refused"},
                       Case{4, "Invalid signed pack range response"}}) {
    SCOPED_TRACE(c.workers);
    const std::size_t before = server.request_count();
    EXPECT_THROW_MSG(plan().download(target_base, settings(c.workers)), c.message);
    const auto ranges = ranges_since(before);
    EXPECT_EQ(std::set<std::string>(ranges.begin(), ranges.end()).size(), ranges.size()) << "no range asked twice";
    if (c.workers == 1) {
      EXPECT_EQ(ranges, std::vector<std::string>{range_of(0)});
    }
    EXPECT_TRUE(pauses.empty());
  }
}

TEST_F(PackDownloadTest, TimeOutsExhaustTheTries) {
  Fault slow;
  slow.stall_before_headers = 3s;
  server.set_prefix_fault("/targets/client/", slow);
  for (const int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    const std::size_t before = server.request_count();
    pauses.clear();
    reports.clear();
    PackDownloadSettings s = settings(workers);
    s.https.read_timeout = 200ms;
    EXPECT_THROW_MSG(plan().download(target_base, s), kInterrupted);

    const auto ranges = ranges_since(before);
    std::map<std::string, int> tries;
    for (const auto& r : ranges) ++tries[r];
    int most = 0;
    for (const auto& [range, n] : tries) {
      EXPECT_LE(n, 5) << range;
      most = std::max(most, n);
    }
    EXPECT_EQ(most, 5);
    if (workers == 1) {
      EXPECT_EQ(ranges, std::vector<std::string>(5, range_of(0)));
      EXPECT_EQ(pauses, (std::vector<int>{1, 2, 4, 8}));
      EXPECT_EQ(std::count(reports.begin(), reports.end(), Report{0, kSize, TransferState::retrying}), 5);
    }
    expect_reports_bounded(kSize, false);
  }
}

TEST_F(PackDownloadTest, PartialLongerOrShorterThanSizeIsCutOrExtended) {
  struct Case {
    const char* name;
    std::string partial;
    std::vector<std::uint64_t> missing;
  };
  const std::string three = content.substr(0, 3 * kBlock);
  const Case cases[] = {
      {"longer", three + std::string(kSize - three.size() + 5000, 'x'), {3, 4, 5, 6, 7, 8, 9, 10}},
      {"shorter", content.substr(0, 2 * kBlock + kBlock / 2), {2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "stage");
    test::write_file(partial, c.partial);
    const PackPlan p = plan();
    EXPECT_EQ(p.missing, c.missing);
    EXPECT_EQ(fs::file_size(partial), kSize);
    EXPECT_EQ(p.download(target_base, settings(4)).downloaded_bytes, p.download_bytes());
    EXPECT_EQ(test::read_file(output), content);
  }
}

TEST_F(PackDownloadTest, FreeSpaceMustCoverWhatThePartialLacksPlusTheMargin) {
  struct Case {
    const char* name;
    std::function<void()> leave;  // what an earlier attempt left
    std::uint64_t lacks;          // bytes the partial still needs
    std::uint64_t length;         // the partial's length before the plan
    std::size_t missing;          // blocks the plan leaves to fetch
  };
  const Case cases[] = {
      // Two blocks are already in the partial file: only the rest counts.
      {"two blocks written", [&] { test::write_file(partial, content.substr(0, 2 * kBlock)); }, kSize - 2 * kBlock,
       2 * kBlock, kBlocks - 2},
      // An earlier plan with no live pack made the partial Size bytes long
      // without writing a block: its length is not room already taken.
      {"an earlier plan's partial", [&] { plan(); }, kSize, kSize, kBlocks},
  };
  for (const Case& c : cases) {
    const std::uint64_t required = c.lacks + kFreeSpaceMargin;
    for (const std::uint64_t available : {required, required - 1}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(available));
      fs::remove_all(tmp / "stage");
      c.leave();
      std::vector<fs::path> asked;
      const auto probe = [&](const fs::path& dir) {
        asked.push_back(dir);
        return available;
      };
      if (available == required) {
        EXPECT_EQ(prepare_pack(base, output, row, {}, probe)->missing.size(), c.missing);
      } else {
        EXPECT_THROW_MSG(prepare_pack(base, output, row, {}, probe),
                         "Insufficient free space to reconstruct pack safely");
        EXPECT_EQ(fs::file_size(partial), c.length) << "the partial is not touched";
      }
      EXPECT_EQ(asked, std::vector<fs::path>{output.parent_path()});
    }
  }
}

TEST_F(PackDownloadTest, RefusalsBeforeAnyRequest) {
  EXPECT_THROW_MSG(prepare_pack(output, output, row), "Cannot reconstruct over live pack");
  EXPECT_THROW_MSG(prepare_pack(partial, output, row), "Cannot reconstruct over live pack");

  const PackPlan p = plan();
  struct Case {
    std::string base;
    std::optional<int> workers;
    const char* message;
  };
  const char* kBase = "HTTPS target base required for partial packs";
  const char* kWorkers = "Pack download concurrency must be between one and four";
  const Case cases[] = {
      {"http://127.0.0.1/targets/", 4, kBase},        {"https:///targets/", 4, kBase},
      {"https://u:p@127.0.0.1/targets/", 4, kBase},   {"https://127.0.0.1/targets/?x=1", 4, kBase},
      {"https://127.0.0.1/targets/#f", 4, kBase},     {target_base, 0, kWorkers},
      {target_base, 5, kWorkers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + std::to_string(c.workers.value_or(-1)));
    EXPECT_THROW_MSG(p.download(c.base, settings(c.workers)), c.message);
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(fs::file_size(partial), kSize);
}

TEST_F(PackDownloadTest, BlocksDrippedBelowTheRateFloorEndTheParallelDownload) {
  // Every byte comes well within the read time-out; only the floor on the
  // rate ends the blocks' requests, and the coordinator raises the failure.
  Fault drip;
  drip.drip = test::Drip{0, 100, 100ms};
  server.set_prefix_fault("/targets/client/", drip);
  PackDownloadSettings s = settings(4);
  s.attempts = 2;
  s.https.read_timeout = 500ms;
  s.https.low_speed_time = 2s;
  const PackPlan p = plan();
  EXPECT_THROW_MSG(p.download(target_base, s), kInterrupted);
  EXPECT_FALSE(fs::exists(output));
  expect_reports_bounded(kSize, false);

  // The server recovers: the next attempt fetches every block.
  server.clear_faults();
  EXPECT_EQ(plan().download(target_base, settings(4)).downloaded_bytes, kSize);
  EXPECT_EQ(test::read_file(output), content);
}

}  // namespace
}  // namespace beta
