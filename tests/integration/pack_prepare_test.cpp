// Several packs prepared at once: the same plans and partial files as one
// after the other, progress summed over them and reported one call at a
// time, and the failure of the earliest failed pack whichever fails first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "beta_guard/security_error.h"
#include "beta_pack/pack_plan.h"
#include "platform/sha256.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kBlock = 1048576;
// Four blocks, the last one short.
constexpr std::uint64_t kSize = 3 * kBlock + 4321;
constexpr std::uint64_t kPlenty = std::uint64_t{1} << 50;

using test::random_bytes;

json::Value pack_row(const std::string& path, const std::string& content) {
  json::Array hashes;
  for (std::uint64_t at = 0; at < content.size(); at += kBlock)
    hashes.emplace_back(platform::sha256_hex(std::string_view(content).substr(at, kBlock)));
  return json::Object{{"Path", path},
                      {"Size", content.size()},
                      {"Sha256", platform::sha256_hex(content)},
                      {"Chunks", json::Object{{"Schema", 1}, {"BlockSize", kBlock}, {"Hashes", std::move(hashes)}}}};
}

std::string with_block_changed(std::string bytes, std::uint64_t index) {
  bytes[index * kBlock + 7] = static_cast<char>(bytes[index * kBlock + 7] ^ 0x5a);
  return bytes;
}

// Three packs, each in a staging folder of its own (so that a free-space
// probe knows whose it is asked about): the first with one changed block in
// its live file, the second with no live file, the third with a live file
// equal to it.
class PackPrepareTest : public ::testing::Test {
 protected:
  PackPrepareTest() {
    for (int i = 0; i < 3; ++i) {
      const std::string path = "Data/Pack0" + std::to_string(i + 1) + ".pf";
      contents.push_back(random_bytes(kSize, 11 + i));
      rows.push_back(pack_row(path, contents.back()));
      paths.push_back(path);
    }
  }

  // Writes the live files under `dir` and returns the jobs staging there.
  std::vector<PackJob> jobs_in(const fs::path& dir) const {
    test::write_file(dir / "client" / paths[0], with_block_changed(contents[0], 2));
    test::write_file(dir / "client" / paths[2], contents[2]);
    std::vector<PackJob> jobs;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const fs::path output = dir / ("stage" + std::to_string(i)) / paths[i];
      fs::create_directories(output.parent_path());
      jobs.push_back(PackJob{dir / "client" / paths[i], output, &rows[i]});
    }
    return jobs;
  }

  test::TempDir tmp;
  std::vector<std::string> contents;
  std::vector<std::string> paths;
  std::vector<json::Value> rows;
};

TEST_F(PackPrepareTest, PacksPreparedTogetherGiveThePlansAndPartialsOfOneAfterTheOther) {
  struct Call {
    std::size_t job;
    std::uint64_t current, total;
  };
  std::vector<std::vector<std::optional<PackPlan>>> runs;
  std::vector<std::vector<std::string>> partials;
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    const std::vector<PackJob> jobs = jobs_in(tmp / ("threads" + std::to_string(threads)));
    // With several threads, the first pack's free-space question waits for
    // another pack's, so the packs are shown to be prepared at once.
    std::mutex mutex;
    std::condition_variable asked;
    int questions = 0;
    const FreeSpaceProbe probe = [&](const fs::path&) {
      std::unique_lock guard(mutex);
      ++questions;
      asked.notify_all();
      if (threads > 1 && questions == 1) {
        EXPECT_TRUE(asked.wait_for(guard, 60s, [&] { return questions > 1; })) << "no second pack was started";
      }
      return kPlenty;
    };
    std::atomic<int> inside{0};
    bool overlapped = false;
    std::vector<Call> calls;
    const PacksProgress progress = [&](std::size_t job, std::uint64_t current, std::uint64_t total) {
      if (++inside > 1) overlapped = true;
      calls.push_back({job, current, total});
      --inside;
    };

    runs.push_back(prepare_packs(jobs, threads, progress, probe));
    partials.emplace_back();
    for (const PackJob& job : jobs) partials.back().push_back(test::read_file(fs::path(job.output) += ".chunk-part"));

    EXPECT_FALSE(overlapped) << "two progress calls ran at once";
    // One call per block of every pack, the bytes summed over all three.
    ASSERT_EQ(calls.size(), 12u);
    std::vector<std::uint64_t> blocks(3, 0);
    std::uint64_t last = 0;
    for (const Call& call : calls) {
      ++blocks.at(call.job);
      EXPECT_EQ(call.total, 3 * kSize);
      EXPECT_GT(call.current, last);
      last = call.current;
    }
    EXPECT_EQ(blocks, (std::vector<std::uint64_t>{4, 4, 4}));
    EXPECT_EQ(last, 3 * kSize);
  }

  const std::vector<std::vector<std::uint64_t>> missing = {{2}, {0, 1, 2, 3}, {}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(paths[i]);
    for (const auto& run : runs) {
      ASSERT_TRUE(run.at(i).has_value());
      EXPECT_EQ(run[i]->missing, missing[i]);
      EXPECT_EQ(run[i]->row, rows[i]);
    }
    EXPECT_EQ(runs[1][i]->reused_bytes, runs[0][i]->reused_bytes);
    EXPECT_EQ(runs[1][i]->gaps, runs[0][i]->gaps);
    EXPECT_EQ(partials[1][i], partials[0][i]);
  }
  EXPECT_EQ(partials[0][2], contents[2]);
}

TEST_F(PackPrepareTest, TheEarliestFailedPackIsRaisedAndTheOthersFinish) {
  // A pack fails when its free-space question throws. A later pack's failure
  // comes first: the earlier pack's question waits until it has thrown.
  struct Case {
    const char* name;
    std::vector<bool> fails;
    const char* raised;
  };
  const Case cases[] = {
      {"first fails", {true, false, false}, "pack 0"},
      {"second fails", {false, true, false}, "pack 1"},
      {"first and second fail, the second first", {true, true, false}, "pack 0"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PackJob> jobs = jobs_in(tmp / ("run" + std::to_string(run++)));
    std::mutex mutex;
    std::condition_variable thrown;
    bool second_thrown = false;
    const FreeSpaceProbe probe = [&](const fs::path& dir) -> std::uint64_t {
      std::size_t job = 0;
      while (dir != jobs[job].output.parent_path()) ++job;
      std::unique_lock guard(mutex);
      if (job == 0 && c.fails[1]) {
        EXPECT_TRUE(thrown.wait_for(guard, 60s, [&] { return second_thrown; })) << "the second pack never failed";
      }
      if (!c.fails[job]) return kPlenty;
      if (job == 1) {
        second_thrown = true;
        thrown.notify_all();
      }
      throw std::runtime_error("pack " + std::to_string(job));
    };
    try {
      (void)prepare_packs(jobs, 3, {}, probe);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.raised);
    }
    // A pack before the failed one was prepared in full.
    if (!c.fails[0]) {
      EXPECT_EQ(fs::file_size(fs::path(jobs[0].output) += ".chunk-part"), kSize);
    }
  }
}

TEST_F(PackPrepareTest, AFailedPackStartsNoLaterOne) {
  // One thread: the first pack's failure ends the call before the others are
  // looked at, as a run of one pack after the other would.
  const std::vector<PackJob> jobs = jobs_in(tmp / "one");
  fs::create_directories(fs::path(jobs[0].output) += ".chunk-part");
  try {
    (void)prepare_packs(jobs, 1, {}, [](const fs::path&) { return kPlenty; });
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("Pack01.pf.chunk-part"), std::string::npos) << e.what();
  }
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    EXPECT_FALSE(fs::exists(fs::path(jobs[i].output) += ".chunk-part")) << paths[i];
  }
}

}  // namespace
}  // namespace beta
