// The staging progress lines over a clock the test moves by hand.
#include "beta_progress/stage_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace beta {
namespace {

using std::chrono::milliseconds;
constexpr std::uint64_t MiB = 1048576;

json::Value row(const std::string& path, std::uint64_t size) {
  json::Object r;
  r.push_back({"Path", path});
  r.push_back({"Size", size});
  r.push_back({"Sha256", std::string(64, '0')});
  return r;
}

// The sizes add up to 5 MiB, the 5242880 that the expected lines show as TotalBytes, over two
// files.
json::Value manifest() {
  json::Object doc;
  doc.push_back({"Channel", "tangent-beta"});
  doc.push_back({"Version", 3});
  doc.push_back({"Files", json::Array{row("Data/Pack01.pf", 4 * MiB), row("Data/Caf\xc3\xa9.txt", MiB)}});
  return doc;
}

// An emitter whose lines are collected and whose clock stands still until
// the test moves it.
struct Harness {
  // Declared before progress because members are built in order, and the callbacks given to
  // progress use both the clock and the list. They hold this object's address, so a Harness must
  // stay where it was made.
  milliseconds now{0};
  std::vector<std::string> lines;
  StageProgress progress{manifest(), [this](std::string_view line) { lines.emplace_back(line); },
                         [this] { return std::chrono::nanoseconds(now); }};

  // Returns the member `name` of the last line's JSON.
  json::Value last(const char* name) const {
    // Needs at least one line. The JSON starts at the first brace, after the VTO_PROGRESS prefix.
    const std::string& line = lines.back();
    return json::parse(std::string_view(line).substr(line.find('{'))).at(name);
  }
};

TEST(StageProgress, LinesHaveTheTenMembersInOrder) {
  Harness h;
  h.progress.emit(6, 0, "Preparing installation and launcher restart...", true);
  h.progress.index = 2;
  h.progress.row = row("Data/Caf\xc3\xa9.txt", MiB);
  h.progress.done = 4 * MiB;
  // DownloadedBytes is done plus the current file's bytes: 4194304 + 524288 = 4718592. The first
  // report for a file only sets the baseline, so the session count stays 0; the next one adds the
  // other 524288.
  h.progress.transfer(MiB / 2, MiB, TransferState::retrying);
  h.progress.transfer(MiB, MiB, TransferState::verifying);
  // Reports 0 bytes for the current file while done is unchanged, so DownloadedBytes drops back to
  // 4194304. The session count stays.
  h.progress.emit(5, 0, "Verified downloaded or reconstructed file.", true);
  const std::vector<std::string> expected = {
      // No current row: an empty path and no per-file total.
      R"(VTO_PROGRESS {"Phase": 6, "TotalFiles": 2, "FileIndex": 0, "CurrentFilePath": "", "DownloadedBytes": 0, )"
      R"("TotalBytes": 5242880, "SessionDownloadedBytes": 0, "CurrentFileBytes": 0, "CurrentFileTotalBytes": 0, )"
      R"("Message": "Preparing installation and launcher restart..."})",
      // A retry at once after a line is still written, with phase 4; the
      // path is ASCII with \u escapes.
      R"(VTO_PROGRESS {"Phase": 4, "TotalFiles": 2, "FileIndex": 2, "CurrentFilePath": "Data/Caf\u00e9.txt", )"
      R"("DownloadedBytes": 4718592, "TotalBytes": 5242880, "SessionDownloadedBytes": 0, "CurrentFileBytes": 524288, )"
      R"("CurrentFileTotalBytes": 1048576, "Message": "Connection interrupted. Resuming saved download..."})",
      R"(VTO_PROGRESS {"Phase": 5, "TotalFiles": 2, "FileIndex": 2, "CurrentFilePath": "Data/Caf\u00e9.txt", )"
      R"("DownloadedBytes": 5242880, "TotalBytes": 5242880, "SessionDownloadedBytes": 524288, )"
      R"("CurrentFileBytes": 1048576, "CurrentFileTotalBytes": 1048576, "Message": ""})",
      R"(VTO_PROGRESS {"Phase": 5, "TotalFiles": 2, "FileIndex": 2, "CurrentFilePath": "Data/Caf\u00e9.txt", )"
      R"("DownloadedBytes": 4194304, "TotalBytes": 5242880, "SessionDownloadedBytes": 524288, "CurrentFileBytes": 0, )"
      R"("CurrentFileTotalBytes": 1048576, "Message": "Verified downloaded or reconstructed file."})",
  };
  // Comparing the whole text also fixes the order of the members and the spacing.
  EXPECT_EQ(h.lines, expected);
}

TEST(StageProgress, APackDownloadLineAsTheLauncherReadsIt) {
  Harness h;
  h.progress.index = 1;
  h.progress.row = row("Data/Pack01.pf", 4 * MiB);
  // Sets the baseline at 0 and writes the first line.
  h.progress.transfer(0, 4 * MiB, TransferState::downloading);
  // A plain downloading report is throttled, so without this step the second line would not
  // appear.
  h.now += milliseconds(500);
  h.progress.transfer(MiB, 4 * MiB, TransferState::downloading);
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_EQ(h.lines[1],
            R"(VTO_PROGRESS {"Phase": 4, "TotalFiles": 2, "FileIndex": 1, "CurrentFilePath": "Data/Pack01.pf", )"
            R"("DownloadedBytes": 1048576, "TotalBytes": 5242880, "SessionDownloadedBytes": 1048576, )"
            R"("CurrentFileBytes": 1048576, "CurrentFileTotalBytes": 4194304, "Message": ""})");
}

TEST(StageProgress, UnforcedLinesComeAtMostEveryHalfSecond) {
  struct Step {
    std::int64_t at_ms;
    bool force;
    bool written;
    const char* why;
  };
  // The steps share one emitter, so their order matters. Times start below zero so that a throttle
  // that took 0 as the time of the last line would wrongly drop the first. The line at -5800 comes
  // 500 ms after the one at -6300; had the dropped one at -6100 moved the window, only 300 ms
  // would have passed.
  const Step steps[] = {
      {-7000, false, true, "the first line, whatever the clock reads"},
      {-6800, false, false, "0.2 s after the last line"},
      {-6800, true, true, "forced"},
      {-6301, false, false, "0.499 s after the forced line, which restarted the window"},
      {-6300, false, true, "exactly 0.5 s"},
      {-6100, false, false, "0.2 s"},
      {-5801, false, false, "0.499 s: a line throttled away does not move the window"},
      {-5800, false, true, "0.5 s"},
      {60000, false, true, "long after"},
  };
  Harness h;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    h.now = milliseconds(s.at_ms);
    const std::size_t before = h.lines.size();
    h.progress.emit(3, 0, "", s.force);
    EXPECT_EQ(h.lines.size() - before, s.written ? 1u : 0u);
  }
}

TEST(StageProgress, TransferCountsOnlyTheBytesOfThisRun) {
  struct Report {
    std::optional<std::string> path;  // the current row's path; absent: no row
    std::uint64_t current;
    std::uint64_t network;  // SessionDownloadedBytes afterwards
    const char* why;
  };
  // The count grows only by a rise over the last report for the same path. For the second file, 3
  // MiB sets the baseline, the fall to 1 MiB adds nothing, and 2 MiB then adds 1 MiB, for 2 MiB in
  // all. Going back to the first file must not count the 9 bytes above its earlier 41 MiB, since
  // its old baseline is gone.
  const Report reports[] = {
      {"Data/Pack01.pf", 40 * MiB, 0, "a resumed download reports its saved bytes first: the baseline"},
      {"Data/Pack01.pf", 41 * MiB, MiB, "1 MiB arrived"},
      {"Data/Caf\xc3\xa9.txt", 3 * MiB, MiB, "another file: a new baseline"},
      {"Data/Caf\xc3\xa9.txt", MiB, MiB, "a block started again: nothing, and a lower baseline"},
      {"Data/Caf\xc3\xa9.txt", 2 * MiB, 2 * MiB, "the bytes fetched again count again"},
      {std::nullopt, 5, 2 * MiB, "no current row is a path of its own"},
      {std::nullopt, 7, 2 * MiB + 2, "same empty path"},
      {"Data/Pack01.pf", 41 * MiB + 9, 2 * MiB + 2, "back to the first file: a new baseline"},
  };
  Harness h;
  for (const Report& r : reports) {
    SCOPED_TRACE(r.why);
    if (r.path) {
      h.progress.row = row(*r.path, 50 * MiB);
    } else {
      // An absent row counts as the empty path, so going to or from it also starts a new baseline.
      h.progress.row.reset();
    }
    h.progress.transfer(r.current, 50 * MiB, TransferState::downloading);
    EXPECT_EQ(h.progress.network(), r.network);
  }
  // The clock never moved: every line after the first was throttled away,
  // yet the counters changed; the next forced line shows them.
  EXPECT_EQ(h.lines.size(), 1u);
  // Repeats the last byte count, so it adds nothing to the session; the verifying state gets the
  // line past the throttle although the clock stands still.
  h.progress.transfer(41 * MiB + 9, 50 * MiB, TransferState::verifying);
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_EQ(h.last("Phase"), json::Value(5));
  EXPECT_EQ(h.last("SessionDownloadedBytes"), json::Value(2 * MiB + 2));
}

}  // namespace
}  // namespace beta
