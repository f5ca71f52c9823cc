#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "beta_guard/manifest.h"
#include "platform/json.h"

// The progress lines of a `stage` run: "VTO_PROGRESS " followed by a spaced
// ASCII JSON object, one line each, on standard error for the launcher to
// show. Nothing in the program reads them back.
namespace beta {

// What a downloader is doing when it reports.
enum class TransferState { downloading, retrying, verifying };

// The report every downloader calls with the bytes of the current file so far
// and the file's byte total.
using TransferReport = std::function<void(std::uint64_t current, std::uint64_t file_total, TransferState state)>;

// Writes one line: the text, a line end and a flush.
using ProgressOutput = std::function<void(std::string_view line)>;
// Returns a monotonic time; only differences between readings matter.
using ProgressClock = std::function<std::chrono::nanoseconds()>;

// The shortest time between two lines that are not forced.
inline constexpr std::chrono::milliseconds kProgressInterval{500};

class StageProgress {
 public:
  // Starts with TotalBytes the sum of the manifest's Size and TotalFiles its
  // number of rows. `output` defaults to standard error (through the platform
  // console, CR LF on Windows), `clock` to the monotonic clock.
  explicit StageProgress(const ReleaseManifest& manifest, ProgressOutput output = {}, ProgressClock clock = {});

  // Writes the line of `phase` with `current` bytes of the current file and
  // `message`, unless `force` is false and the last line written is less than
  // kProgressInterval old (exactly that interval is old enough). The first
  // line of an emitter is always written; every written line, forced or not,
  // starts a new interval.
  void emit(int phase, std::uint64_t current = 0, std::string_view message = "", bool force = false);

  // Turns a downloader's report into a line: phase 5 for `verifying`, else 4;
  // the message "Connection interrupted. Resuming saved download..." for
  // `retrying`; forced for every state but `downloading`. Counts the bytes
  // that arrived since the previous report for the same current file into
  // SessionDownloadedBytes, even when the line itself is throttled away: the
  // first report for a file only sets the baseline (bytes saved by an earlier
  // run are not this run's), and a report lower than the previous one counts
  // nothing and lowers the baseline. `total` does not enter the line.
  void transfer(std::uint64_t current, std::uint64_t total, TransferState state);

  // Returns this emitter's transfer as a downloader's report callback; the
  // emitter must outlive it.
  TransferReport report();

  // Set directly by staging as it goes.
  std::uint64_t total = 0;             // TotalBytes
  std::uint64_t files = 0;             // TotalFiles
  std::uint64_t done = 0;              // bytes of the files finished so far
  std::uint64_t index = 0;             // FileIndex, from 1
  std::optional<ManifestRow> row;      // the current file: Path, and Size its transfer size

  // Returns SessionDownloadedBytes so far.
  std::uint64_t network() const { return network_; }

 private:
  ProgressOutput output_;
  ProgressClock clock_;
  std::optional<std::chrono::nanoseconds> last_;  // absent until the first line
  std::uint64_t network_ = 0;
  std::optional<std::string> transfer_path_;  // absent: no report yet, not even for ""
  std::uint64_t last_current_ = 0;
};

}  // namespace beta
