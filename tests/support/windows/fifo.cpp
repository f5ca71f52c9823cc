#include "support/fifo.h"

#include <stdexcept>

namespace beta::test {

// Windows has no FIFO a path can name; the cases that plant one are POSIX's.
void make_fifo(const std::filesystem::path& path) { throw std::runtime_error("no FIFO on Windows: " + path.string()); }

void release_fifo_readers(const std::filesystem::path&) {}

}  // namespace beta::test
