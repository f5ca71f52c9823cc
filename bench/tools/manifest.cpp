// Reads a release document, validates it and prints its manifest id: the work
// every refresh does on release.json.
#include <cstdio>
#include <exception>

#include "beta_guard/manifest.h"
#include "beta_install/manifest_id.h"
#include "platform/file_io.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  try {
    const beta::json::Value doc = beta::json::parse(beta::platform::read_file(argv[1]));
    beta::validate_manifest(doc);
    std::printf("%s\n", beta::manifest_id(doc).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
