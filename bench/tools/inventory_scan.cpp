// Scans a client root against a release document, as every verification does,
// and prints the number of files inventoried.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "beta_guard/inventory.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <client root> <release.json>\n", argv[0]);
    return 2;
  }
  try {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[2]);
    std::string text(static_cast<std::size_t>(std::filesystem::file_size(argv[2])), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[2]);
    std::printf("%zu\n", beta::inspect_resources(argv[1], beta::json::parse(text)).size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
