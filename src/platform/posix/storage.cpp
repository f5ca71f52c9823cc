#include "platform/storage.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace beta::platform {

unsigned online_cores() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // A process confined to fewer cores (taskset, a container's CPU set) gains
  // nothing from more threads than it may run at once.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    n = n < 1 ? CPU_COUNT(&allowed) : std::min<long>(n, CPU_COUNT(&allowed));
  return n < 1 ? 1u : static_cast<unsigned>(n);
}

namespace {

std::optional<bool> read_flag(const std::string& file) {
  std::ifstream in(file);
  char c = 0;
  if (!(in >> c) || (c != '0' && c != '1')) return std::nullopt;
  return c == '1';
}

}  // namespace

std::optional<bool> on_rotational_disk(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The block device's own queue, or for a partition its disk's, one level up.
  const std::string device = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev));
  if (const auto flag = read_flag(device + "/queue/rotational")) return flag;
  return read_flag(device + "/../queue/rotational");
}

}  // namespace beta::platform
