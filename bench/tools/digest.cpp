// Prints the digest of each file named on the command line, like sha256sum.
#include <cstdio>
#include <exception>

#include "beta_guard/path_rules.h"

int main(int argc, char** argv) {
  try {
    for (int i = 1; i < argc; ++i) std::printf("%s  %s\n", beta::digest(argv[i]).c_str(), argv[i]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
