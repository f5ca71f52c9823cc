// Holds a file open, as a game or another program does: with "read FILE" or
// "write FILE" it opens FILE so, with no arguments it opens nothing (and
// holds only its own executable, by running). Says "ready" on standard output
// once it holds what it was given, and keeps it until the process is killed.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/utf8_path.h"

int main(int argc, char** argv) {
  std::fstream held;
  if (argc == 3 && (std::strcmp(argv[1], "read") == 0 || std::strcmp(argv[1], "write") == 0)) {
    const bool read = std::strcmp(argv[1], "read") == 0;
    held.open(beta::platform::path_from_utf8(argv[2]), read ? std::ios::in : std::ios::out | std::ios::app);
    if (!held.is_open()) {
      std::printf("failed: cannot open %s\n", argv[2]);
      return 2;
    }
  } else if (argc != 1) {
    return 64;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
