// Writes the inventory benchmark's client tree and release.json into the
// directory named on the command line, which must not exist yet.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "inventory_tree.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <new directory>\n", argv[0]);
    return 2;
  }
  try {
    if (!std::filesystem::create_directories(argv[1])) {
      std::fprintf(stderr, "%s already exists\n", argv[1]);
      return 2;
    }
    beta::bench::write_inventory_tree(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
