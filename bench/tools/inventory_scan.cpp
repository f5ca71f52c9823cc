// Scans a client root against a release document, as every verification does,
// and prints the number of files inventoried.
//
// With --repeat N the document is read and parsed once, outside any timing, and
// inspect_resources alone runs N times; the time of each call, read from the
// monotonic clock around the call only, goes to standard error: the first call
// on its own (the one a real run makes, on a fresh heap), then the fastest, the
// median and the mean of all N.
#include <algorithm>
#include <chrono>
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
    for (int i = 0; i < repeat; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const beta::Inventory inventory = beta::inspect_resources(argv[1], manifest);
      const auto stop = std::chrono::steady_clock::now();  // before the inventory is freed
      found = inventory.size();
      ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    const double first = ms.front();
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (const double m : ms) sum += m;
    std::fprintf(stderr,
                 "inspect_resources alone, %d calls: first %.1f ms, fastest %.1f ms, median %.1f ms, mean %.1f ms\n",
                 repeat, first, ms.front(), ms[ms.size() / 2], sum / static_cast<double>(ms.size()));
    std::printf("%zu\n", found);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
