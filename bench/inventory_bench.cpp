#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "beta_guard/inventory.h"
#include "tools/inventory_tree.h"

namespace {

namespace fs = std::filesystem;

// The generated tree, written once per process and removed at exit.
struct Tree {
  fs::path dir;
  beta::json::Value manifest;

  Tree() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("beta-inventory-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
    manifest = beta::bench::write_inventory_tree(dir);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

// One whole scan: the probe, the manifest checked again, and the walk with one
// status read per entry.
void BM_InspectResources30000(benchmark::State& state) {
  const Tree& t = tree();
  const fs::path root = t.dir / "client";
  std::size_t found = 0;
  for (auto _ : state) {
    found = beta::inspect_resources(root, t.manifest).size();
    benchmark::DoNotOptimize(found);
  }
  if (found != static_cast<std::size_t>(beta::bench::kTreeFiles)) state.SkipWithError("the scan missed files");
  state.SetItemsProcessed(state.iterations() * beta::bench::kTreeFiles);
}
BENCHMARK(BM_InspectResources30000)->Unit(benchmark::kMillisecond);

}  // namespace
