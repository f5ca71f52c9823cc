#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "beta_guard/manifest.h"
#include "platform/tuf/updater.h"

namespace beta {

// The TUF client with the program's own root-cache hook: after each trusted
// root version it re-reads that version's history file, checks it against the
// owners' policy and the client's trusted root, and copies it over
// `metadata/root.json` as an ordinary file of its own.
class RootCacheUpdater : public tuf::Updater {
 public:
  using tuf::Updater::Updater;

 protected:
  void on_root_trusted() override;
};

struct Refreshed {
  std::unique_ptr<RootCacheUpdater> updater;
  ReleaseManifest manifest;
};

// Returns the TUF client and the validated release after: checking the
// bootstrap root and both endpoints, preparing and inspecting the state
// directory (legacy root-cache links converted, every entry under metadata/
// checked before any network access), the TUF refresh, the root in force and
// the whole root chain against the owners' policy, the release.json target
// (at most 8388608 bytes, a cached copy reused), its validation, and a
// cross-check of every row with its `client/<Path>` target. `fetcher` may be
// null for the TUF client's own, made from `settings` with NoRedirect.
Refreshed refresh(const std::filesystem::path& state, std::string_view root_bytes, std::string_view metadata_url,
                  std::string_view target_url, std::shared_ptr<tuf::Fetcher> fetcher = nullptr,
                  tuf::UpdaterSettings settings = {});

// Replaces `<metadata>/root.json` by `raw` through a new, uniquely named
// temporary in `metadata`: written, forced to disk and renamed over it (a link
// there is replaced, never followed). On failure the temporary is removed and
// root.json stays as it was.
void _write_root_cache(const std::filesystem::path& metadata, std::string_view raw);

// Converts a root cache hard-linked to its history file into two separate
// files, after checking that the two names are one file holding a valid root
// of that version. Changes nothing until every check has passed.
void _migrate_tuf_root_hardlink(const std::filesystem::path& state);

}  // namespace beta
