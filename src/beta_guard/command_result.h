#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"

namespace beta {

// The counters of a verification pass, written in this order.
struct IntegrityMetrics {
  std::uint64_t hashed_bytes = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t checked_files = 0;
};

// The one document a successful run prints on standard output. Members that do
// not apply stay absent and are left out, never written as null.
struct CommandResult {
  json::Value manifest;       // the authenticated release, as published
  json::Array changed_files;  // whole rows, as published
  std::optional<IntegrityMetrics> integrity_metrics;
  std::optional<std::string> cleanup_pending;
  std::optional<std::string> staged_directory;
  std::optional<std::string> backup_directory;

  // Returns the result as a JSON object with its members in their fixed order:
  // Manifest, ChangedFiles, IntegrityMetrics, CleanupPending, StagedDirectory,
  // BackupDirectory.
  json::Value to_json() const;
  // Returns the text form: compact ASCII-only JSON without a line end.
  std::string text() const;
  // Hands the text form to `sink` in pieces of about 64 KiB, never whole in
  // memory.
  void write_to(const json::Sink& sink) const;
};

}  // namespace beta
