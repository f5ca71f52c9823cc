#include "support/temp_dir.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

namespace beta::test {

TempDir::TempDir() {
  // A random name, made only where nothing was (create_directory is false
  // when the name exists), as mkdtemp does.
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::filesystem::path made;
  for (int attempt = 0; made.empty(); ++attempt) {
    if (attempt == 100) throw std::runtime_error("cannot make a temporary directory in " + base.string());
    char name[32];
    {
      std::lock_guard lock(mutex);
      std::snprintf(name, sizeof name, "beta-test-%016llx", static_cast<unsigned long long>(random()));
    }
    if (std::filesystem::create_directory(base / name)) made = base / name;
  }
  // Its owner's alone, as mkdtemp leaves it.
  std::filesystem::permissions(made, std::filesystem::perms::owner_all);
  // Resolve once so that a temporary directory reached through a link (as on
  // some systems) does not trip the link checks of the code under test.
  path_ = std::filesystem::canonical(made);
}

TempDir::~TempDir() { remove_tree(path_); }

void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace beta::test
