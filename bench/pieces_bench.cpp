#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "beta_cache/locked_read.h"
#include "beta_pack/pieces.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBlock = 4194304;
constexpr std::uint64_t kLiveSize = 60 * std::uint64_t{1048576};
constexpr std::uint64_t kChange = 65536;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    for (std::size_t k = 0; k < 8; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// A 60 MiB live pack, written once per process and removed at exit.
struct Live {
  fs::path path;
  std::string bytes;

  Live() : bytes(random_bytes(static_cast<std::size_t>(kLiveSize), 1)) {
    std::random_device rd;
    path = fs::temp_directory_path() / ("beta-pieces-bench-" + std::to_string(rd()));
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~Live() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

const Live& live() {
  static const Live l;
  return l;
}

// One search of the live pack for the pieces of a new pack that differs from
// it by 64 KiB across two pieces in each of the first `changed` blocks, at
// pieces of range(0) bytes: every offset of the live pack is rolled over,
// since the changed pieces are never found.
void BM_FindPieces60MiB(benchmark::State& state) {
  const Live& l = live();
  const auto piece = static_cast<std::uint64_t>(state.range(0));
  const auto changed = static_cast<std::uint64_t>(state.range(1));
  std::string fresh = l.bytes;
  const std::string change = random_bytes(kChange, 2);
  for (std::uint64_t b = 0; b < changed; ++b) fresh.replace(b * kBlock + kBlock / 2 + piece / 2, kChange, change);
  beta::PieceSums sums(piece);
  sums.update(std::as_bytes(std::span(fresh.data(), fresh.size())));
  const beta::json::Value row = beta::json::Object{{beta::PIECES_MEMBER, sums.finish()}};
  const beta::BlockMap map{kBlock, fresh.size(), nullptr};
  const std::optional<beta::PieceMap> pieces = beta::read_pieces(row, map);
  if (!pieces) {
    state.SkipWithError("the member was not read");
    return;
  }
  std::vector<bool> wanted(static_cast<std::size_t>(pieces->count()), false);
  for (std::uint64_t k = 0; k < changed * (kBlock / piece); ++k) wanted[static_cast<std::size_t>(k)] = true;
  beta::LockedRead file = beta::locked_read(l.path);
  std::uint64_t found = 0;
  for (auto _ : state) {
    const std::vector<std::uint64_t> at = beta::find_pieces(file, *pieces, wanted);
    found = 0;
    for (const std::uint64_t offset : at) found += offset != beta::NOT_FOUND;
    benchmark::DoNotOptimize(found);
  }
  // Of each changed block's pieces, the ones the change touches stay lost.
  if (found + changed * (kChange / piece + 1) != changed * (kBlock / piece)) state.SkipWithError("pieces were missed");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLiveSize));
}
BENCHMARK(BM_FindPieces60MiB)
    ->ArgsProduct({{65536, 16384}, {1, 15}})
    ->ArgNames({"piece", "changed"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
