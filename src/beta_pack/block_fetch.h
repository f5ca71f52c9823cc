#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "beta_guard/manifest.h"
#include "beta_resume/resume_fetcher.h"
#include "platform/https_client.h"

// What the one-block-at-a-time and the parallel pack downloads share: the
// block URL, the transport, and one block's request with its checks and tries.
namespace beta::pack_detail {

// Returns the target base without its trailing '/' characters, '/', and the
// percent-encoded "client/<dirs>/<Sha256>.<name>" of the row.
std::string block_url(std::string_view target_url, const ManifestRow& row);

// Returns a transport over a new HTTPS client with NoRedirect; the client
// keeps its connection between requests and must be used by one thread at a
// time.
RangeOpener https_opener(const platform::HttpsOptions& options);

// Returns a sleeper that really pauses when `sleeper` is empty.
Sleeper real_sleeper(Sleeper sleeper);

struct BlockRequest {
  std::string url;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint64_t file_size = 0;  // the row's Size, as Content-Range must name it
  std::string hash;             // the block's signed lower-case hex SHA-256; empty for part of a block
  const char* user_agent = "";
  // The refusal of a status other than 206.
  const char* bad_status = "Invalid signed pack range response";
};

struct BlockHooks {
  // Called after each read with the bytes of the block held so far.
  std::function<void(std::uint64_t held)> on_held;
  // Called after each failed try, before the pause or the final refusal.
  std::function<void()> on_retry;
  // When given, checked before every try and every read.
  const std::atomic<bool>* stop = nullptr;
};

// A block's memory: allocated once per download (one per worker) and reused
// for every block, never zero-filled.
class BlockBuffer {
 public:
  explicit BlockBuffer(std::size_t size) : bytes_(new std::byte[size]), size_(size) {}
  std::span<std::byte> first(std::uint64_t length) const {
    return {bytes_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(length, size_))};
  }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t size_;
};

// Fills `into` (exactly request.length bytes) with the block after up to
// `attempts` tries: every response's status and headers checked before its
// body is read, reads of at most 1 MiB bounded by what the block still lacks,
// the end of the body confirmed, and the block's hash compared with the signed
// one (unless `request.hash` is empty: a range that is only part of a
// block, checked with the rest of it). Only platform::RetryableError (a body cut short included) leads to
// another try, after a pause of 1, 2, 4 or 8 seconds. After a failure `into`
// holds nothing of value.
void fetch_block(const RangeOpener& opener, const BlockRequest& request, unsigned attempts, const Sleeper& sleeper,
                 const BlockHooks& hooks, std::span<std::byte> into);

// A range of a block, from the block's start.
struct BlockRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const BlockRange&) const = default;
};

// Completes `into`, which holds the block's pieces found elsewhere, by
// fetching `gaps` (in order, apart from one another; each request with
// fetch_block's checks and tries, one after another, at most eight: past
// that the shortest stretches between gaps are fetched too), and keeps it
// when the whole block then has its signed hash; otherwise fetches the whole
// block with fetch_block. Reports at most the gaps' total through
// `hooks.on_held`. Returns the bytes fetched.
std::uint64_t fetch_gaps(const RangeOpener& opener, const BlockRequest& request, std::span<const BlockRange> gaps,
                         unsigned attempts, const Sleeper& sleeper, const BlockHooks& hooks, std::span<std::byte> into);

}  // namespace beta::pack_detail
