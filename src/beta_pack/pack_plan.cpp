#include "beta_pack/pack_plan.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "beta_cache/locked_read.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_pack/block_fetch.h"
#include "beta_pack/block_map.h"
#include "beta_pack/pieces.h"
#include "platform/block_file.h"
#include "platform/durable_move.h"
#include "platform/file_status.h"
#include "platform/free_space.h"
#include "platform/sha256.h"
#include "platform/url.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

// The whole-file check reads the partial in pieces of this size.
constexpr std::size_t kHashPiece = std::size_t{1} << 20;

std::uint64_t row_size(const ManifestRow& row) { return static_cast<std::uint64_t>(*row.at("Size").as_int64()); }

std::uint64_t row_block_size(const ManifestRow& row) {
  return static_cast<std::uint64_t>(*row.at("Chunks").at("BlockSize").as_int64());
}

const std::string& block_hash(const ManifestRow& row, std::uint64_t index) {
  return row.at("Chunks").at("Hashes").as_array().at(static_cast<std::size_t>(index)).as_string();
}

bool hashes_to(std::span<const std::byte> bytes, const std::string& expected) {
  platform::Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex() == expected;
}

// Returns the lower-case hex SHA-256 of the first `size` bytes of `file`, or
// an empty string when it holds fewer.
std::string sha256_of(const platform::BlockFile& file, std::uint64_t size) {
  std::vector<std::byte> buffer(kHashPiece);
  platform::Sha256 hash;
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kHashPiece, size - at));
    const std::span<std::byte> piece(buffer.data(), length);
    if (file.read_at(at, piece) != piece.size()) return {};
    hash.update(piece);
    at += piece.size();
  }
  return hash.finish_hex();
}

// True when `a` and `b` name one file: the same absolute spelling, or two
// existing entries with one identity.
bool same_file(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  const platform::EntryStatus sa = platform::entry_status(a);
  const platform::EntryStatus sb = platform::entry_status(b);
  return sa.exists && sb.exists && sa.device == sb.device && sa.file_id == sb.file_id;
}

}  // namespace

json::Value PackDownloadResult::to_json() const {
  return json::Object{{"DownloadedBytes", downloaded_bytes}, {"ReusedBytes", reused_bytes}};
}

fs::path safe_pack_file(const fs::path& path) {
  const fs::path absolute = absolute_lexical(path);
  return safe_local(absolute.parent_path(), platform::utf8_of(absolute.filename()));
}

std::uint64_t PackPlan::block_length(std::uint64_t index) const {
  const std::uint64_t block = row_block_size(row);
  return std::min(block, row_size(row) - index * block);
}

std::uint64_t PackPlan::planned_bytes(std::uint64_t index) const {
  const auto found = gaps.find(index);
  if (found == gaps.end()) return block_length(index);
  std::uint64_t total = 0;
  for (const pack_detail::BlockRange& gap : found->second) total += gap.length;
  return total;
}

std::uint64_t PackPlan::download_bytes() const {
  std::uint64_t total = 0;
  for (const std::uint64_t index : missing) total += planned_bytes(index);
  return total;
}

namespace {

// The lower-case hex SHA-256 of `length` zero bytes, for the blocks of a
// partial made just now, which holds nothing else.
class ZeroHashes {
 public:
  const std::string& of(std::uint64_t length) {
    auto [it, added] = hashes_.try_emplace(length);
    if (added) {
      static constexpr std::byte kZeros[65536] = {};
      platform::Sha256 hash;
      for (std::uint64_t left = length; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof kZeros));
        hash.update(std::span(kZeros, n));
        left -= n;
      }
      it->second = hash.finish_hex();
    }
    return it->second;
  }

 private:
  std::map<std::uint64_t, std::string> hashes_;
};

// Finds the pieces of the plan's missing blocks anywhere in `live`, copies
// them to their places in `file`, and leaves in `plan.missing` only the
// blocks still to fetch: a block complete from pieces is kept when its hash
// is the signed one, a block with found pieces and gaps gets its gaps.
void use_pieces(PackPlan& plan, const BlockMap& map, const PieceMap& pieces, LockedRead& live,
                platform::BlockFile& file, std::span<std::byte> buffer) {
  const std::uint64_t per_block = map.block_size / pieces.piece_size;
  std::vector<bool> wanted(static_cast<std::size_t>(pieces.count()), false);
  for (const std::uint64_t index : plan.missing)
    for (std::uint64_t k = index * per_block; k < std::min(pieces.count(), (index + 1) * per_block); ++k)
      wanted[static_cast<std::size_t>(k)] = true;
  const std::vector<std::uint64_t> found = find_pieces(live, pieces, wanted);

  // Pieces found one after another in the live file are copied in one go.
  for (std::uint64_t k = 0; k < found.size();) {
    if (found[k] == NOT_FOUND) {
      ++k;
      continue;
    }
    std::uint64_t end = k + 1;
    while (end < found.size() && found[end] == found[end - 1] + pieces.piece_size) ++end;
    // A short copy (the live file shrank) leaves a block that fails its hash.
    // A run that ends with the short last piece stops at the pack's end.
    const std::uint64_t length = std::min((end - k) * pieces.piece_size, pieces.size - k * pieces.piece_size);
    (void)file.copy_from(live, found[k], k * pieces.piece_size, length);
    k = end;
  }

  std::vector<std::uint64_t> still;
  for (const std::uint64_t index : plan.missing) {
    const std::uint64_t block_start = index * map.block_size;
    std::vector<pack_detail::BlockRange> gaps;
    bool any = false;
    for (std::uint64_t k = index * per_block; k < std::min(pieces.count(), (index + 1) * per_block); ++k) {
      if (found[k] != NOT_FOUND) {
        any = true;
        continue;
      }
      const std::uint64_t start = k * pieces.piece_size - block_start;
      const std::uint64_t length = pieces.piece_length(k);
      if (!gaps.empty() && gaps.back().start + gaps.back().length == start)
        gaps.back().length += length;
      else
        gaps.push_back({start, length});
    }
    if (any && gaps.empty()) {
      const std::span<std::byte> block = buffer.first(static_cast<std::size_t>(plan.block_length(index)));
      if (file.read_at(block_start, block) == block.size() && hashes_to(block, block_hash(plan.row, index))) {
        plan.reused_bytes += block.size();
        continue;
      }
    }
    if (any && !gaps.empty()) plan.gaps.emplace(index, std::move(gaps));
    still.push_back(index);
  }
  plan.missing = std::move(still);
}

// The bytes of the block buffer a plan of `map` reads its blocks into.
std::size_t block_buffer_size(const BlockMap& map) {
  return static_cast<std::size_t>(std::min(map.block_size, std::max<std::uint64_t>(map.size, 1)));
}

// prepare_pack reading its blocks into `buffer`, made as long as it needs
// (already so when its capacity suffices: then nothing is allocated).
std::optional<PackPlan> prepare_into(const fs::path& base_path, const fs::path& output_path, const ManifestRow& row,
                                     const BlockProgress& progress, const FreeSpaceProbe& free_space,
                                     std::vector<std::byte>& buffer) {
  const std::optional<BlockMap> map = validate_chunks(row);
  if (!map) return std::nullopt;

  const fs::path base = safe_pack_file(base_path);
  const fs::path output = safe_pack_file(output_path);
  const fs::path partial = safe_pack_file(fs::path(output) += ".chunk-part");
  if (same_file(base, output) || same_file(base, partial)) throw SecurityError("Cannot reconstruct over live pack");

  fs::create_directories(output.parent_path());

  // What the partial lacks is what the volume must still give: the bytes it
  // already occupies, not its length, since an earlier plan made it Size
  // bytes long with holes where no block was ever written.
  const platform::EntryStatus partial_status = platform::entry_status(partial);
  const std::uint64_t present = partial_status.is_regular ? platform::allocated_bytes(partial) : 0;
  const std::uint64_t required = map->size > present ? map->size - present : 0;
  const std::uint64_t available =
      free_space ? free_space(output.parent_path()) : platform::free_space(output.parent_path());
  if (available < required + kFreeSpaceMargin)
    throw SecurityError("Insufficient free space to reconstruct pack safely");

  std::optional<LockedRead> live;
  if (platform::entry_status(base).is_regular) live.emplace(locked_read(base));
  platform::BlockFile file = platform::BlockFile::open_or_create(partial);

  PackPlan plan{row, output, partial, {}, 0, {}};
  buffer.resize(block_buffer_size(*map));
  ZeroHashes zeros;
  for (std::uint64_t index = 0; index < map->block_count(); ++index) {
    const std::uint64_t offset = index * map->block_size;
    const std::uint64_t length = plan.block_length(index);
    const std::span<std::byte> block(buffer.data(), static_cast<std::size_t>(length));
    const std::string& expected = block_hash(row, index);
    // A block already valid in the partial file is not read from the live
    // one; a partial made just now is not read at all.
    bool valid = partial_status.is_regular ? file.read_at(offset, block) == length && hashes_to(block, expected)
                                           : zeros.of(length) == expected;
    if (!valid && live) {
      std::size_t got = 0;
      while (got < length) {
        const std::size_t n = live->read_at(offset + got, block.subspan(got));
        if (n == 0) break;
        got += n;
      }
      if (got == length && hashes_to(block, expected)) {
        // The kernel copies what was just read (and shares its extents where
        // the file system can); should the live file have been cut short
        // meanwhile, the bytes just checked are written instead. The
        // whole-file check judges the result either way.
        if (file.copy_from(*live, offset, offset, length) != length) file.write_at(offset, block);
        valid = true;
      }
    }
    if (valid) {
      plan.reused_bytes += length;
    } else {
      plan.missing.push_back(index);
    }
    if (progress) progress(offset + length, map->size);
  }
  file.set_length(map->size);
  if (!plan.missing.empty() && live)
    if (const std::optional<PieceMap> pieces = read_pieces(row, *map))
      use_pieces(plan, *map, *pieces, *live, file, buffer);
  file.sync();
  return plan;
}

}  // namespace

std::optional<PackPlan> prepare_pack(const fs::path& base, const fs::path& output, const ManifestRow& row,
                                     BlockProgress progress, FreeSpaceProbe free_space) {
  std::vector<std::byte> buffer;
  return prepare_into(base, output, row, progress, free_space, buffer);
}

std::vector<std::optional<PackPlan>> prepare_packs(const std::vector<PackJob>& jobs, unsigned threads,
                                                   const PacksProgress& progress, FreeSpaceProbe free_space) {
  std::vector<std::optional<PackPlan>> plans(jobs.size());
  std::vector<std::exception_ptr> errors(jobs.size());

  // Guards `examined` and makes every progress call exclusive.
  std::mutex lock;
  std::vector<std::uint64_t> examined(jobs.size(), 0);
  std::uint64_t total = 0;
  for (const PackJob& job : jobs) total += row_size(*job.row);
  const auto report = [&](std::size_t index, std::uint64_t current) {
    std::lock_guard guard(lock);
    examined[index] = current;
    std::uint64_t sum = 0;
    for (const std::uint64_t bytes : examined) sum += bytes;
    progress(index, sum, total);
  };

  // Each thread's block buffer is reserved here, on the calling thread, where
  // the downloads that follow allocate theirs: memory freed by a thread that
  // has ended stays with that thread's heap, so buffers made there would add
  // to the run's peak instead of being used again.
  const std::size_t workers = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(jobs.size(), 1));
  std::size_t largest = 0;
  for (const PackJob& job : jobs) {
    try {
      if (const std::optional<BlockMap> map = validate_chunks(*job.row))
        largest = std::max(largest, block_buffer_size(*map));
    } catch (const SecurityError&) {
      // Refused again in the job's turn.
    }
  }
  std::vector<std::vector<std::byte>> buffers(workers);
  for (std::vector<std::byte>& buffer : buffers) buffer.reserve(largest);

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&](std::vector<std::byte>& buffer) {
    for (std::size_t i; !failed && (i = next.fetch_add(1)) < jobs.size();) {
      try {
        BlockProgress blocks;
        if (progress) blocks = [&report, i](std::uint64_t current, std::uint64_t) { report(i, current); };
        plans[i] = prepare_into(jobs[i].base, jobs[i].output, *jobs[i].row, blocks, free_space, buffer);
      } catch (...) {
        errors[i] = std::current_exception();
        failed = true;
      }
    }
  };
  {
    // Every thread is joined before the errors are read. A thread that
    // cannot be started leaves the jobs to the threads that run.
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    try {
      for (std::size_t i = 1; i < workers; ++i) pool.emplace_back(work, std::ref(buffers[i]));
    } catch (const std::system_error&) {
    }
    work(buffers[0]);
  }
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
  return plans;
}

PackDownloadResult PackPlan::download(std::string_view target_url, PackDownloadSettings settings) const {
  const platform::UrlParts base = platform::split_url(target_url);
  if (base.scheme != "https" || base.host.empty() || !base.username.empty() || !base.password.empty() ||
      !base.query.empty() || !base.fragment.empty() || target_url.find_first_of("?#") != std::string_view::npos)
    throw SecurityError("HTTPS target base required for partial packs");
  if (!settings.report) settings.report = [](std::uint64_t, std::uint64_t, TransferState) {};
  const int workers = settings.workers.value_or(settings.opener ? 1 : 4);
  if (workers < 1 || workers > 4) throw SecurityError("Pack download concurrency must be between one and four");
  settings.sleeper = pack_detail::real_sleeper(std::move(settings.sleeper));

  const std::string url = pack_detail::block_url(target_url, row);
  if (workers > 1 && missing.size() > 1) return download_parallel(url, settings, static_cast<unsigned>(workers));
  return download_serial(url, settings);
}

pack_detail::BlockRequest PackPlan::block_request(const std::string& url, std::uint64_t index) const {
  pack_detail::BlockRequest request;
  request.url = url;
  request.start = index * row_block_size(row);
  request.length = block_length(index);
  request.file_size = row_size(row);
  request.hash = block_hash(row, index);
  return request;
}

std::uint64_t PackPlan::fetch(const RangeOpener& opener, const pack_detail::BlockRequest& request,
                              const PackDownloadSettings& settings, const pack_detail::BlockHooks& hooks,
                              std::span<std::byte> into) const {
  const auto found = gaps.find(request.start / row_block_size(row));
  if (found == gaps.end()) {
    pack_detail::fetch_block(opener, request, settings.attempts, settings.sleeper, hooks, into);
    return request.length;
  }
  return pack_detail::fetch_gaps(opener, request, found->second, settings.attempts, settings.sleeper, hooks, into);
}

PackDownloadResult PackPlan::download_serial(const std::string& url, const PackDownloadSettings& settings) const {
  const RangeOpener opener = settings.opener ? settings.opener : pack_detail::https_opener(settings.https);
  const TransferReport& report = settings.report;
  const std::uint64_t total = download_bytes();
  std::uint64_t completed = 0;
  std::uint64_t downloaded = 0;
  report(0, total, TransferState::downloading);
  platform::BlockFile file = platform::BlockFile::open_existing(safe_pack_file(partial));
  {
    const pack_detail::BlockBuffer buffer(static_cast<std::size_t>(row_block_size(row)));
    for (const std::uint64_t index : missing) {
      pack_detail::BlockRequest request = block_request(url, index);
      request.user_agent = "SilverTangent-Verified-PartialPacks/1";
      request.bad_status = "Partial pack server must honor ranges; full download refused";
      const pack_detail::BlockHooks hooks{
          [&](std::uint64_t held) { report(completed + held, total, TransferState::downloading); },
          [&] { report(completed, total, TransferState::retrying); }, nullptr};
      const std::span<std::byte> block = buffer.first(request.length);
      // A block with gaps starts from its found pieces, already in place.
      if (gaps.contains(index)) (void)file.read_at(request.start, block);
      downloaded += fetch(opener, request, settings, hooks, block);
      // Each block is on disk before the next request, so an interruption
      // costs at most the block in flight.
      file.write_at(request.start, block);
      file.sync();
      completed += planned_bytes(index);
    }
  }
  report(total, total, TransferState::verifying);
  return finish(downloaded, std::move(file));
}

PackDownloadResult PackPlan::finish(std::uint64_t downloaded, platform::BlockFile written) const {
  const fs::path path = safe_pack_file(partial);
  {
    // Every byte is read now, after the last write: a block found valid
    // before the download, or one it wrote, may have been changed in place
    // since, and only the file as it stands may be moved onto the output.
    // Both files are closed before the move.
    const platform::BlockFile held = std::move(written);
    std::optional<platform::BlockFile> replacement;
    const platform::BlockFile* file = &held;
    if (!held.named_by(path)) file = &replacement.emplace(platform::BlockFile::open_existing(path));
    if (file->size() != row_size(row) || sha256_of(*file, row_size(row)) != row.at("Sha256").as_string() ||
        !file->named_by(path))
      throw SecurityError("Reconstructed pack differs from complete signed TUF hash");
  }
  platform::move_replacing(path, safe_pack_file(output));
  return PackDownloadResult{downloaded, reused_bytes};
}

json::Value chunks_for(const fs::path& path, const ManifestRow& row, std::uint64_t block_size, json::Value* pieces,
                       std::uint64_t release_pack_bytes) {
  LockedRead file = locked_read(path);
  std::vector<std::byte> buffer(static_cast<std::size_t>(block_size));
  platform::Sha256 whole;
  PieceSums sums(piece_size_for(row_size(row), block_size, release_pack_bytes));
  json::Array hashes;
  std::uint64_t total = 0;
  for (;;) {
    // A piece is a whole block unless the file ends inside it.
    std::size_t got = 0;
    while (got < buffer.size()) {
      const std::size_t n = file.read_at(total + got, std::span(buffer).subspan(got));
      if (n == 0) break;
      got += n;
    }
    if (got == 0) break;
    const std::span<const std::byte> piece(buffer.data(), got);
    whole.update(piece);
    if (pieces != nullptr) sums.update(piece);
    platform::Sha256 block;
    block.update(piece);
    hashes.emplace_back(block.finish_hex());
    total += got;
    if (got < buffer.size()) break;
  }
  if (total != row_size(row) || whole.finish_hex() != row.at("Sha256").as_string())
    throw SecurityError("Pack changed while preparing signed block map");

  json::Value map = json::Object{{"Schema", 1}, {"BlockSize", block_size}, {"Hashes", std::move(hashes)}};
  json::Value carrier = row;
  carrier.set("Chunks", map);
  validate_chunks(carrier);
  if (pieces != nullptr) *pieces = sums.finish();
  return map;
}

ReleaseManifest& attach_chunks(ReleaseManifest& manifest, const fs::path& client, bool pieces) {
  json::Value* files = manifest.find("Files");
  if (files == nullptr) return manifest;
  const auto mapped = [](const json::Value& row) {
    return PACK_PATH.matches(row.at("Path").as_string()) && row_size(row) >= MIN_SIZE;
  };
  // The grain of every member follows from all the packs the release maps.
  std::uint64_t pack_bytes = 0;
  for (const json::Value& row : files->as_array())
    if (mapped(row)) pack_bytes += row_size(row);
  for (json::Value& row : files->as_array()) {
    if (!mapped(row)) continue;
    const std::string& path = row.at("Path").as_string();
    json::Value sums;
    row.set("Chunks", chunks_for(safe_local(client, path), row, BLOCK_SIZE, pieces ? &sums : nullptr, pack_bytes));
    if (pieces) row.set(PIECES_MEMBER, std::move(sums));
  }
  return manifest;
}

}  // namespace beta
