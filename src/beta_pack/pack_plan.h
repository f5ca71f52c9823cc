#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "beta_guard/manifest.h"
#include "beta_pack/block_fetch.h"
#include "beta_progress/stage_progress.h"
#include "beta_resume/resume_fetcher.h"
#include "platform/block_file.h"
#include "platform/https_client.h"
#include "platform/json.h"

// Pack files rebuilt from the blocks already on disk: a partial file beside
// the staged output collects every block that verifies against the signed
// block map, from an earlier attempt or from the live client file, and only
// the blocks still missing are fetched by HTTPS byte ranges.
namespace beta {

// Block size of the maps chunks_for makes.
inline constexpr std::uint64_t BLOCK_SIZE = 4194304;
// Pack rows of this size or more get a map from attach_chunks.
inline constexpr std::uint64_t MIN_SIZE = 8388608;
// Kept free on the volume beyond the bytes the partial file still needs.
inline constexpr std::uint64_t kFreeSpaceMargin = 67108864;

// Called after each block is examined with the bytes examined so far and the
// pack's size.
using BlockProgress = std::function<void(std::uint64_t current, std::uint64_t total)>;
// Returns the bytes free for the caller on the volume holding a directory.
using FreeSpaceProbe = std::function<std::uint64_t(const std::filesystem::path& dir)>;

struct PackDownloadResult {
  std::uint64_t downloaded_bytes = 0;  // fetched and written by this call
  std::uint64_t reused_bytes = 0;      // the plan's reused_bytes

  // Returns {"DownloadedBytes": ..., "ReusedBytes": ...}.
  json::Value to_json() const;
};

struct PackDownloadSettings {
  // Progress of the download; none by default. While blocks are fetched in
  // parallel it is called from the fetching threads, never by two at once.
  TransferReport report;
  // The transport of every block request, shared by all fetching threads.
  // Empty: an HTTPS client with NoRedirect made from `https`, one for a
  // download of one block at a time, one per fetching thread otherwise, each
  // keeping its connection across that thread's requests.
  RangeOpener opener;
  // Pauses between tries; called from the fetching threads too. Empty: the
  // thread really sleeps.
  Sleeper sleeper;
  // Tries per block.
  unsigned attempts = 5;
  // Blocks fetched at once, 1 to 4. Absent: 1 with an `opener`, else 4.
  std::optional<int> workers;
  // Extra certificate authorities and the time-outs of the default clients.
  platform::HttpsOptions https;
};

// The plan for rebuilding one pack row, made by prepare_pack.
class PackPlan {
 public:
  ManifestRow row;                     // with its Chunks map
  std::filesystem::path output;        // the staged output file
  std::filesystem::path partial;       // the output's name followed by ".chunk-part"
  std::vector<std::uint64_t> missing;  // blocks still to fetch, ascending
  std::uint64_t reused_bytes = 0;      // total length of the blocks found valid
  // For a missing block of which some pieces were found in the live file
  // (and copied into the partial at their places), the ranges still to fetch.
  std::map<std::uint64_t, std::vector<pack_detail::BlockRange>> gaps;

  // Returns the length of block `index`: the block size, or the remainder for
  // the last block.
  std::uint64_t block_length(std::uint64_t index) const;
  // Returns the bytes block `index` is planned to fetch: its gaps' total, or
  // its length when it has none.
  std::uint64_t planned_bytes(std::uint64_t index) const;
  // Returns the total of planned_bytes over the missing blocks.
  std::uint64_t download_bytes() const;

  // Fetches the missing blocks from `target_url` (the TUF target base), checks
  // each against its signed hash and writes it into the partial file, forced
  // to disk; then, after the last write, checks the whole partial file
  // against the row's Size and Sha256 (every byte read again, so a change to
  // a block found valid earlier is seen) and atomically replaces the output
  // with it. Runs up to `workers`
  // fetches at once when more than one block is missing, one block at a time
  // otherwise. Reports (0, total, downloading) first and (total, total,
  // verifying) before the whole-file check, total being download_bytes().
  //
  // Throws SecurityError: "HTTPS target base required for partial packs",
  // "Pack download concurrency must be between one and four" (before any
  // request); "Partial pack server must honor ranges; full download refused"
  // (a status other than 206, one block at a time), "Invalid signed pack range
  // response", "Pack range overflow", "Extra pack range bytes", "Downloaded
  // pack block hash differs from signed map", "Download redirect refused"
  // (never retried); "Partial pack download interrupted; reopen to resume
  // verified blocks" after `attempts` failed tries of one block (pausing 1, 2,
  // 4, 8 seconds between them); "Reconstructed pack differs from complete
  // signed TUF hash". Every failure leaves the blocks written so far in the
  // partial file for the next prepare_pack to find.
  PackDownloadResult download(std::string_view target_url, PackDownloadSettings settings = {}) const;

 private:
  PackDownloadResult download_serial(const std::string& url, const PackDownloadSettings& settings) const;
  PackDownloadResult download_parallel(const std::string& url, const PackDownloadSettings& settings,
                                       unsigned workers) const;
  // Returns the request for block `index` of the row at `url`.
  pack_detail::BlockRequest block_request(const std::string& url, std::uint64_t index) const;
  // Fills `into` with block `index`: its gaps when it has them (`into` then
  // holding the block as the partial has it), else the whole block. Returns
  // the bytes fetched.
  std::uint64_t fetch(const RangeOpener& opener, const pack_detail::BlockRequest& request,
                      const PackDownloadSettings& settings, const pack_detail::BlockHooks& hooks,
                      std::span<std::byte> into) const;
  // Checks the partial file as it stands after the download's last write,
  // its size first and then its SHA-256 read from its start, and moves it
  // onto the output. `written` is the file the download wrote, still open
  // (closed, as any file opened here, before the move);
  // when the partial's name no longer leads to it, the file the name leads to
  // now is the one that would be moved, so that one is opened and checked
  // instead. The name must still lead to the checked file once it is hashed.
  PackDownloadResult finish(std::uint64_t downloaded, platform::BlockFile written) const;
};

// Returns `path` made absolute after checking it with safe_local against its
// parent directory: a link in the parent chain, a file name that breaks the
// release-path rules, or an existing file that is a link or has more than one
// hard link is refused with the path rules' message.
std::filesystem::path safe_pack_file(const std::filesystem::path& path);

// Returns the plan for rebuilding the pack of `row` at `output` from the
// blocks that are already valid, or absent when the row has no Chunks map.
// `base` is the live client file (resolved by the caller, existing or not);
// it is only ever read, once at the blocks' own offsets (each block that
// hashes right there is copied with BlockFile::copy_from) and, when blocks
// are still missing and the row has valid weak sums (read_pieces), once more
// by find_pieces. The found pieces of each missing block are copied to their
// places; a block then complete is kept when its hash is the signed one, a
// block still lacking pieces keeps the ranges to fetch in `gaps`. The
// partial file `<output>.chunk-part` is created exclusively when missing
// (and then not read: it holds zeros), filled with every block valid in the
// live file but not in it, made exactly Size bytes long and forced to disk.
// `progress` is called after each block; `free_space` (default: the
// platform's) is asked about the output's directory.
//
// Throws the block map's refusals (validate_chunks), the path rules'
// refusals, SecurityError "Cannot reconstruct over live pack" when `base` is
// the output or the partial file, "Insufficient free space to reconstruct
// pack safely" when the volume has fewer than the bytes the partial file still
// lacks plus kFreeSpaceMargin free (the output's directory exists by then),
// and operating-system errors.
std::optional<PackPlan> prepare_pack(const std::filesystem::path& base, const std::filesystem::path& output,
                                     const ManifestRow& row, BlockProgress progress = {},
                                     FreeSpaceProbe free_space = {});

// One pack for prepare_packs: the arguments of one prepare_pack call. `row`
// must outlive the call.
struct PackJob {
  std::filesystem::path base;
  std::filesystem::path output;
  const ManifestRow* row = nullptr;
};

// Called after each block any job examined, never by two threads at once,
// with the job's index, the bytes examined so far summed over all the jobs
// and their sizes summed.
using PacksProgress = std::function<void(std::size_t job, std::uint64_t current, std::uint64_t total)>;

// Returns prepare_pack's plans of `jobs`, in their order, running up to
// `threads` of them at once (the calling thread is one; 0 counts as 1), each
// thread taking the next job in order. Once a job has failed no job is
// started; the jobs already running finish, and the failure of the earliest
// failed job is thrown: the one a run of one job after the other would have
// met first. The jobs that finished keep their partial files, as one that
// failed keeps what it copied. `free_space` is passed to every job and must
// bear calls from several threads.
std::vector<std::optional<PackPlan>> prepare_packs(const std::vector<PackJob>& jobs, unsigned threads,
                                                   const PacksProgress& progress = {}, FreeSpaceProbe free_space = {});

// Returns the block map {"Schema": 1, "BlockSize": block_size, "Hashes": [...]}
// of the file at `path`, read once through locked_read; with `pieces`, also
// sets `*pieces` to the file's weak sums member (PieceSums, at
// piece_size_for's piece size in a release whose mapped packs hold
// `release_pack_bytes` together), taken in the same read. Throws SecurityError
// "Pack changed while preparing signed block map" when the file's size or
// SHA-256 is not the row's, and the block map's own refusals
// (validate_chunks) for a map the row cannot carry.
json::Value chunks_for(const std::filesystem::path& path, const ManifestRow& row, std::uint64_t block_size = BLOCK_SIZE,
                       json::Value* pieces = nullptr, std::uint64_t release_pack_bytes = 0);

// Sets the Chunks map of every row of the manifest's Files whose Path matches
// PACK_PATH and whose Size is at least MIN_SIZE, computed by chunks_for from
// the file at that path under `client` (resolved with safe_local), replacing
// any map it had; other rows are left alone. With `pieces`, each such row
// also gets its weak sums member (PIECES_MEMBER), replacing any it had, at
// the grain piece_size_for gives for the Size of all those rows together.
// Returns `manifest`.
ReleaseManifest& attach_chunks(ReleaseManifest& manifest, const std::filesystem::path& client, bool pieces = false);

}  // namespace beta
