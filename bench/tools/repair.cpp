// Runs the verification pass of `repair` (every byte hashed) over the client
// argv[1] against the release document argv[2], and prints the metrics.
#include <cstdio>
#include <exception>

#include "beta_guard/verification.h"
#include "platform/file_io.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  try {
    const beta::json::Value manifest = beta::json::parse(beta::platform::read_file(argv[2]));
    const beta::Verification pass = beta::verify_files(argv[1], manifest, /*incremental=*/false);
    std::printf("changed %zu hashed %llu hits %llu checked %llu\n", pass.changed.size(),
                static_cast<unsigned long long>(pass.metrics.hashed_bytes),
                static_cast<unsigned long long>(pass.metrics.cache_hits),
                static_cast<unsigned long long>(pass.metrics.checked_files));
    return pass.changed.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
