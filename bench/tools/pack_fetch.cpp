// Rebuilds one pack as staging does: prepare_pack over the live file, then the
// download of the missing blocks with 1 to 4 workers. Prints the result
// object. Run by scripts/bench/pack under hyperfine and /usr/bin/time.
//
//   bench_pack_fetch LIVE OUTPUT ROW.json TARGET_BASE CA.pem WORKERS

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "beta_pack/pack_plan.h"
#include "platform/file_io.h"
#include "platform/json.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: bench_pack_fetch LIVE OUTPUT ROW.json TARGET_BASE CA.pem WORKERS\n");
    return 2;
  }
  try {
    const beta::json::Value row = beta::json::parse(beta::platform::read_file(argv[3]));
    std::optional<beta::PackPlan> plan = beta::prepare_pack(argv[1], argv[2], row);
    if (!plan) throw std::runtime_error("the row has no block map");
    beta::PackDownloadSettings settings;
    settings.workers = std::stoi(argv[6]);
    settings.https.extra_ca_pem = beta::platform::read_file(argv[5]);
    const beta::PackDownloadResult result = plan->download(argv[4], settings);
    std::printf("%s\n", beta::json::dump(result.to_json(), beta::json::Separators::spaced).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
