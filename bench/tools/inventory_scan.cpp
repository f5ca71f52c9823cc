// Scans a client root against a release document, as every verification does,
// and prints the number of files inventoried.
//
// With --repeat N the document is read and parsed once, outside any timing, and
// inspect_resources alone runs N times; the time of each call, read from the
// monotonic clock around the call only, goes to standard error: the first call
// on its own (the one a real run makes, on a fresh heap), then the fastest, the
// median and the mean of all N; then the page faults of the first call and of
// the last, as first touch of fresh memory is what sets the first call apart.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "beta_guard/inventory.h"

namespace {

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::string text(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 0;  // 0: one call, untimed
  const bool timed = argc == 5 && std::string_view(argv[1]) == "--repeat";
  if (timed) repeat = std::atoi(argv[2]);
  if (timed ? repeat < 1 : argc != 3) {
    std::fprintf(stderr, "usage: %s [--repeat N] <client root> <release.json>\n", argv[0]);
    return 2;
  }
  if (timed) argv += 2;
  try {
    const beta::json::Value manifest = beta::json::parse(read_text(argv[2]));
    if (repeat == 0) {
      std::printf("%zu\n", beta::inspect_resources(argv[1], manifest).size());
      return 0;
    }
    std::size_t found = 0;
    std::vector<double> ms;
    std::vector<double> cpu_ms;  // user and system time: what a busy machine's other work does not add
    std::vector<long> faults;
    const auto minor_faults = [] {
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      return usage.ru_minflt;
    };
    for (int i = 0; i < repeat; ++i) {
      const long faults_start = minor_faults();
      const std::clock_t cpu_start = std::clock();
      const auto start = std::chrono::steady_clock::now();
      const beta::Inventory inventory = beta::inspect_resources(argv[1], manifest);
      const auto stop = std::chrono::steady_clock::now();  // before the inventory is freed
      const std::clock_t cpu_stop = std::clock();
      faults.push_back(minor_faults() - faults_start);
      found = inventory.size();
      ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
      cpu_ms.push_back(1000.0 * static_cast<double>(cpu_stop - cpu_start) / CLOCKS_PER_SEC);
    }
    const auto report = [&](const char* what, std::vector<double> t) {
      const double first = t.front();
      std::sort(t.begin(), t.end());
      double sum = 0;
      for (const double m : t) sum += m;
      std::fprintf(stderr,
                   "inspect_resources alone, %s, %d calls: first %.1f ms, fastest %.1f ms, median %.1f ms, "
                   "mean %.1f ms\n",
                   what, repeat, first, t.front(), t[t.size() / 2], sum / static_cast<double>(t.size()));
    };
    report("wall", ms);
    report("cpu", cpu_ms);
    std::fprintf(stderr, "inspect_resources alone, page faults: first call %ld, last call %ld\n", faults.front(),
                 faults.back());
    std::printf("%zu\n", found);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
