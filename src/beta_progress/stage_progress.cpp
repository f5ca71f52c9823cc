/*
 * Turns staging's byte counts into throttled progress lines. The constructor sums the manifest
 * once; after that the staging code moves the public counters and the current row itself. It
 * either calls emit directly or hands report() to a downloader, whose calls reach emit through
 * transfer. Nothing here advances done, index or row, so each line shows what the caller last set.
 */
#include "beta_progress/stage_progress.h"

#include "platform/console.h"

namespace beta {
namespace {

constexpr std::string_view kPrefix = "VTO_PROGRESS ";

std::chrono::nanoseconds monotonic_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

std::uint64_t byte_count(const json::Value& size) {
  const std::optional<std::int64_t> value = size.as_int64();
  // A negative size would wrap to a huge unsigned total in the cast below.
  if (!value || *value < 0) throw MalformedInput("Manifest row Size is not a byte count");
  return static_cast<std::uint64_t>(*value);
}

}  // namespace

StageProgress::StageProgress(const ReleaseManifest& manifest, ProgressOutput output, ProgressClock clock)
    : output_(output ? std::move(output) : ProgressOutput(&platform::write_stderr_line)),
      clock_(clock ? std::move(clock) : ProgressClock(&monotonic_now)) {
  for (const json::Value& r : manifest.at("Files").as_array()) {
    total += byte_count(r.at("Size"));
    ++files;
  }
}

void StageProgress::emit(int phase, std::uint64_t current, std::string_view message, bool force) {
  const std::chrono::nanoseconds now = clock_();
  // After a line at 1000 ms, an unforced call at 1499 ms is dropped and leaves last_ alone, so one
  // at 1500 ms is written.
  if (!force && last_ && now - *last_ < kProgressInterval) return;
  last_ = now;

  json::Object line;
  line.push_back({"Phase", phase});
  line.push_back({"TotalFiles", files});
  line.push_back({"FileIndex", index});
  line.push_back({"CurrentFilePath", row ? row->at("Path").as_string() : std::string()});
  // done must not yet include the current file, or its bytes would count twice.
  line.push_back({"DownloadedBytes", done + current});
  line.push_back({"TotalBytes", total});
  line.push_back({"SessionDownloadedBytes", network_});
  line.push_back({"CurrentFileBytes", current});
  line.push_back({"CurrentFileTotalBytes", row ? byte_count(row->at("Size")) : std::uint64_t{0}});
  line.push_back({"Message", message});
  output_(std::string(kPrefix) + json::dump(line, json::Separators::spaced));
}

void StageProgress::transfer(std::uint64_t current, std::uint64_t /*total*/, TransferState state) {
  std::string path = row ? row->at("Path").as_string() : std::string();
  // Reports of 100, 150, 120 and 160 for one path add 0, 50, 0 and 40, so network_ grows by 90.
  // The comparison has to come before path is moved from.
  if (transfer_path_ == path && current > last_current_) network_ += current - last_current_;
  transfer_path_ = std::move(path);
  last_current_ = current;
  emit(state == TransferState::verifying ? 5 : 4, current,
       state == TransferState::retrying ? "Connection interrupted. Resuming saved download..." : "",
       state != TransferState::downloading);
}

TransferReport StageProgress::report() {
  return [this](std::uint64_t current, std::uint64_t file_total, TransferState state) {
    transfer(current, file_total, state);
  };
}

}  // namespace beta
