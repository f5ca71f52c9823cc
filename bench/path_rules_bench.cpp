/*
 * Times safe_relative and path_key separately over the same 30000 generated paths. Each benchmark
 * builds the list before its timed loop, so making the strings is not measured; one iteration is a
 * pass over the whole list, and the item count turns that into a rate per path.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "beta_guard/path_rules.h"

namespace {

// 30000 paths shaped like a game client's: a few folder levels, mixed case,
// ordinary suffixes, some non-ASCII names.
std::vector<std::string> release_paths() {
  static const char* const kFolders[] = {"Data/Interface/Skins", "Data/Map/Region", "Data/Effect", "Data/Sound/Voice",
                                         "Data/Shaders/Generated", "Bin", "Data/Config/Lang/Português"};
  static const char* const kSuffixes[] = {".dds", ".txt", ".ogg", ".fx", ".dll", ".xml", ".bin"};
  std::vector<std::string> paths;
  // Folder and suffix share i % 7, so a folder has one suffix: i = 100 gives
  // Data/Effect/Sub3/Asset_100.ogg.
  for (int i = 0; i < 30000; ++i)
    paths.push_back(std::string(kFolders[i % 7]) + "/Sub" + std::to_string(i % 97) + "/Asset_" + std::to_string(i) +
                    kSuffixes[i % 7]);
  return paths;
}

void BM_SafeRelative30000(benchmark::State& state) {
  const auto paths = release_paths();
  // Only the address of the returned reference is kept, so no string copy is timed.
  for (auto _ : state)
    for (const auto& p : paths) benchmark::DoNotOptimize(&beta::safe_relative(p));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_SafeRelative30000)->Unit(benchmark::kMillisecond);

void BM_PathKey30000(benchmark::State& state) {
  const auto paths = release_paths();
  for (auto _ : state)
    for (const auto& p : paths) benchmark::DoNotOptimize(beta::path_key(p));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_PathKey30000)->Unit(benchmark::kMillisecond);

}  // namespace
