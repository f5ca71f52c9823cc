#include "platform/block_file.h"

namespace beta::platform {

BlockFile BlockFile::open_or_create(const std::filesystem::path& path) { return BlockFile(path, true); }
BlockFile BlockFile::open_existing(const std::filesystem::path& path) { return BlockFile(path, false); }

}  // namespace beta::platform
