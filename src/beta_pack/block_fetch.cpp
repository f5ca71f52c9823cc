#include "beta_pack/block_fetch.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <thread>

#include "beta_guard/security_error.h"
#include "platform/sha256.h"

namespace beta::pack_detail {
namespace {

constexpr std::uint64_t kReadPiece = 1048576;
// Each request for a block's gaps costs a round trip of its own: a block asks
// for at most this many, and past it the shortest runs of found pieces
// between gaps are fetched with them.
constexpr std::size_t kMostGapRequests = 8;

void check_stop(const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load()) throw SecurityError("Parallel pack download stopped");
}

// Returns `gaps` (in order, apart from one another) joined across the
// shortest stretches between them until at most kMostGapRequests remain.
std::vector<BlockRange> gap_requests(std::span<const BlockRange> gaps) {
  std::vector<BlockRange> requests(gaps.begin(), gaps.end());
  const auto between = [&](std::size_t i) { return requests[i + 1].start - (requests[i].start + requests[i].length); };
  while (requests.size() > kMostGapRequests) {
    std::size_t shortest = 0;
    for (std::size_t i = 1; i + 1 < requests.size(); ++i)
      if (between(i) < between(shortest)) shortest = i;
    requests[shortest].length = requests[shortest + 1].start + requests[shortest + 1].length - requests[shortest].start;
    requests.erase(requests.begin() + static_cast<std::ptrdiff_t>(shortest) + 1);
  }
  return requests;
}

}  // namespace

std::string block_url(std::string_view target_url, const ManifestRow& row) {
  const std::string& path = row.at("Path").as_string();
  const std::size_t slash = path.rfind('/');
  const std::string dirs = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string target = "client/" + dirs + row.at("Sha256").as_string() + "." + name;
  while (target_url.ends_with('/')) target_url.remove_suffix(1);
  return std::string(target_url) + "/" + platform::percent_encode_path(target);
}

RangeOpener https_opener(const platform::HttpsOptions& options) {
  return [client = std::make_shared<platform::HttpsClient>(refusing_redirects(options))](
             const std::string& url, const platform::Headers& headers) { return client->get(url, headers); };
}

Sleeper real_sleeper(Sleeper sleeper) {
  if (sleeper) return sleeper;
  return [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
}

void fetch_block(const RangeOpener& opener, const BlockRequest& request, unsigned attempts, const Sleeper& sleeper,
                 const BlockHooks& hooks, std::span<std::byte> into) {
  if (into.size() != request.length) throw std::logic_error("block buffer does not fit the block");
  const std::uint64_t end = request.start + request.length - 1;
  const std::string range = std::to_string(request.start) + "-" + std::to_string(end);
  const platform::Headers headers = {
      {"Range", "bytes=" + range}, {"Accept-Encoding", "identity"}, {"User-Agent", request.user_agent}};
  // Each piece is hashed as soon as it is read, while its bytes are still in
  // the processor's cache, instead of the whole block once it is complete.
  platform::Sha256 hash;
  for (unsigned attempt = 1;; ++attempt) {
    check_stop(hooks.stop);
    try {
      if (attempt > 1) hash.reset();
      const std::unique_ptr<platform::HttpsResponse> response = opener(request.url, headers);
      // The answer is checked whole before a byte of its body is kept.
      if (response->status() != 206) throw SecurityError(request.bad_status);
      const auto encoding = response->header("Content-Encoding");
      if (response->header("Content-Range") != "bytes " + range + "/" + std::to_string(request.file_size) ||
          response->header("Content-Length") != std::to_string(request.length) || (encoding && *encoding != "identity"))
        throw SecurityError("Invalid signed pack range response");

      std::uint64_t held = 0;
      while (held < request.length) {
        check_stop(hooks.stop);
        const std::uint64_t want = std::min(kReadPiece, request.length - held);
        const std::size_t n =
            response->read(into.subspan(static_cast<std::size_t>(held), static_cast<std::size_t>(want)));
        if (n == 0) throw platform::RetryableError("Range " + range + " of " + request.url + " ended early");
        if (n > want) throw SecurityError("Pack range overflow");
        if (!request.hash.empty()) hash.update(into.subspan(static_cast<std::size_t>(held), n));
        held += n;
        if (hooks.on_held) hooks.on_held(held);
      }
      std::byte extra[1];
      if (response->read(extra) != 0) throw SecurityError("Extra pack range bytes");
      if (!request.hash.empty() && hash.finish_hex() != request.hash)
        throw SecurityError("Downloaded pack block hash differs from signed map");
      return;
    } catch (const platform::RetryableError&) {
      if (hooks.on_retry) hooks.on_retry();
      if (attempt >= attempts)
        throw SecurityError("Partial pack download interrupted; reopen to resume verified blocks");
      sleeper(std::chrono::seconds(std::int64_t{1} << std::min(attempt - 1, 3u)));
    }
  }
}

std::uint64_t fetch_gaps(const RangeOpener& opener, const BlockRequest& request, std::span<const BlockRange> gaps,
                         unsigned attempts, const Sleeper& sleeper, const BlockHooks& hooks,
                         std::span<std::byte> into) {
  std::uint64_t planned = 0;
  for (const BlockRange& gap : gaps) planned += gap.length;
  const std::vector<BlockRange> requests = gap_requests(gaps);
  std::uint64_t asked = 0;
  for (const BlockRange& gap : requests) asked += gap.length;
  std::uint64_t fetched = 0;
  BlockHooks part = hooks;
  for (const BlockRange& gap : requests) {
    BlockRequest range = request;
    range.start = request.start + gap.start;
    range.length = gap.length;
    range.hash.clear();
    // Progress counts the gaps: bytes fetched between them are scaled away.
    part.on_held = [&, before = fetched](std::uint64_t held) {
      if (hooks.on_held) hooks.on_held((before + held) * planned / asked);
    };
    fetch_block(opener, range, attempts, sleeper, part,
                into.subspan(static_cast<std::size_t>(gap.start), static_cast<std::size_t>(gap.length)));
    fetched += gap.length;
  }
  platform::Sha256 hash;
  hash.update(into);
  if (hash.finish_hex() == request.hash) return fetched;
  // A weak sum matched bytes that are not the block's: the block comes whole.
  part.on_held = [&](std::uint64_t held) {
    if (hooks.on_held) hooks.on_held(std::min(planned, held));
  };
  fetch_block(opener, request, attempts, sleeper, part, into);
  return fetched + request.length;
}

}  // namespace beta::pack_detail
