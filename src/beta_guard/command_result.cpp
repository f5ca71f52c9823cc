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

void CommandResult::write_to(const json::Sink& sink) const {
  // The manifest and the changed rows can list a whole client: they are
  // written where they stand, in pieces, instead of being copied into a
  // document and its whole text. The text is the one dump(to_json()) gives.
  // The small members are written first, so that text that cannot be
  // written (a string that is not UTF-8) fails before anything went out; the
  // manifest and rows were parsed, so they are UTF-8.
  constexpr auto compact = json::Separators::compact;
  std::string rest = "]";
  for (const json::Member& member : tail_members(*this)) {
    rest += ',';
    json::dump_append(rest, json::Value(member.key), compact);
    rest += ':';
    json::dump_append(rest, member.value, compact);
  }
  rest += '}';
  std::string buffer = R"({"Manifest":)";
  json::dump_to(buffer, sink, manifest, compact);
  buffer += R"(,"ChangedFiles":[)";
  for (std::size_t i = 0; i < changed_files.size(); ++i) {
    if (i > 0) buffer += ',';
    json::dump_to(buffer, sink, changed_files[i], compact);
  }
  buffer += rest;
  sink(buffer);
}

std::string CommandResult::text() const {
  std::string out;
  write_to([&](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace beta
