// Takes the exclusive guard of the client root named by argv[1], says "held" on
// standard output, and keeps it until the process is killed.
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "beta_guard/exclusive_guard.h"
#include "platform/utf8_path.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  try {
    beta::ExclusiveGuard guard(beta::platform::path_from_utf8(argv[1]));
    std::puts("held");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 2;
  }
}
