#include "beta_guard/command_result.h"

namespace beta {

json::Value CommandResult::to_json() const {
  json::Object doc;
  doc.push_back({"Manifest", manifest});
  doc.push_back({"ChangedFiles", changed_files});
  if (integrity_metrics) {
    json::Object m;
    m.push_back({"HashedBytes", integrity_metrics->hashed_bytes});
    m.push_back({"CacheHits", integrity_metrics->cache_hits});
    m.push_back({"CheckedFiles", integrity_metrics->checked_files});
    doc.push_back({"IntegrityMetrics", std::move(m)});
  }
  if (cleanup_pending) doc.push_back({"CleanupPending", *cleanup_pending});
  if (staged_directory) doc.push_back({"StagedDirectory", *staged_directory});
  if (backup_directory) doc.push_back({"BackupDirectory", *backup_directory});
  return doc;
}

std::string CommandResult::text() const { return json::dump(to_json(), json::Separators::compact); }

}  // namespace beta
