#include "support/client_tree.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "beta_guard/security_error.h"
#include "support/temp_dir.h"

namespace beta::test {

namespace fs = std::filesystem;

Tree client_files(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (rel == ".launcher") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      tree[rel] = read_file(it->path());
    }
  }
  return tree;
}

std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
    return "";
  } catch (const SecurityError& e) {
    return e.what();
  }
}

Immutable::Immutable(fs::path path) : path_(std::move(path)) { active_ = set(true); }

Immutable::~Immutable() { release(); }

void Immutable::release() {
  if (active_) set(false);
  active_ = false;
}

bool Immutable::set(bool on) {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

}  // namespace beta::test
