/*
 * Hooks the before-sync crash point to log directory syncs and noted events in one sequence, which
 * entered() then searches.
 */
#include "support/directory_syncs.h"

#include "support/crash_points.h"

namespace beta::test {
namespace {

namespace fs = std::filesystem;

DirectorySyncs* active = nullptr;

}  // namespace

DirectorySyncs::DirectorySyncs() {
  // Set before the hook goes in and cleared after it comes out, because the static record()
  // reaches the log through this pointer.
  active = this;
  set_before_sync_hook(&DirectorySyncs::record);
}

DirectorySyncs::~DirectorySyncs() {
  set_before_sync_hook(nullptr);
  active = nullptr;
}

void DirectorySyncs::record(const fs::path& dir) {
  Entry entry{dir, {}, ""};
  std::error_code ec;
  // With `ec`, a directory that cannot be opened is logged without names instead of throwing into
  // the program's sync.
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) entry.names.insert(e.path().filename().string());
  active->log_.push_back(std::move(entry));
}

void DirectorySyncs::note(const std::string& event) { log_.push_back({{}, {}, event}); }

bool DirectorySyncs::entered(const fs::path& made, const std::string& event) const {
  bool found = false;
  for (const Entry& entry : log_) {
    // The first entry with this event decides; later syncs do not count.
    if (!event.empty() && entry.event == event) return found;
    found = found || (entry.synced == made.parent_path() && entry.names.contains(made.filename().string()));
  }
  return found && event.empty();
}

}  // namespace beta::test
