// Takes the exclusive guard of the client root named by argv[1], says "held" on
// standard output, and keeps it until the process is killed.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "beta_guard/exclusive_guard.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  try {
    beta::ExclusiveGuard guard(argv[1]);
    std::puts("held");
    std::fflush(stdout);
    for (;;) ::pause();
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 2;
  }
}
