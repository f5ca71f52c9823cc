#include "beta_guard/command_result.h"

namespace beta {
namespace {

// The members after ChangedFiles, in their fixed order, those present only.
json::Object tail_members(const CommandResult& result) {
  json::Object tail;
  if (result.integrity_metrics) {
    json::Object m;
    m.push_back({"HashedBytes", result.integrity_metrics->hashed_bytes});
    m.push_back({"CacheHits", result.integrity_metrics->cache_hits});
    m.push_back({"CheckedFiles", result.integrity_metrics->checked_files});
    tail.push_back({"IntegrityMetrics", std::move(m)});
  }
  if (result.cleanup_pending) tail.push_back({"CleanupPending", *result.cleanup_pending});
  if (result.staged_directory) tail.push_back({"StagedDirectory", *result.staged_directory});
  if (result.backup_directory) tail.push_back({"BackupDirectory", *result.backup_directory});
  return tail;
}

}  // namespace

json::Value CommandResult::to_json() const {
  json::Object doc;
  doc.push_back({"Manifest", manifest});
  doc.push_back({"ChangedFiles", changed_files});
  for (json::Member& member : tail_members(*this)) doc.push_back(std::move(member));
  return doc;
}

std::string CommandResult::text() const {
  // The manifest and the changed rows can list a whole client: they are
  // written where they stand instead of being copied into a document first.
  // The text is the one dump(to_json()) gives.
  constexpr auto compact = json::Separators::compact;
  std::string out = R"({"Manifest":)";
  json::dump_append(out, manifest, compact);
  out += R"(,"ChangedFiles":[)";
  for (std::size_t i = 0; i < changed_files.size(); ++i) {
    if (i > 0) out += ',';
    json::dump_append(out, changed_files[i], compact);
  }
  out += ']';
  for (const json::Member& member : tail_members(*this)) {
    out += ',';
    json::dump_append(out, json::Value(member.key), compact);
    out += ':';
    json::dump_append(out, member.value, compact);
  }
  out += '}';
  return out;
}

}  // namespace beta
