#pragma once

#include <filesystem>

#include "beta_guard/command_line.h"
#include "beta_guard/manifest.h"
#include "beta_progress/stage_progress.h"
#include "beta_resume/resume_fetcher.h"
#include "platform/tuf/updater.h"

namespace beta {

// Runs `verify`, `repair`, `stage` or `activate` under the caller's exclusive
// guard and prints the CommandResult on standard output.
void run_command(const CommandLine& args);

// Stages `manifest` for the client root `root` with stage_delta, passing every
// argument on unchanged, and returns the absolute candidate directory.
// `progress` may be null; `blocks` is the transport of the pack blocks.
std::filesystem::path stage(const std::filesystem::path& root, const std::filesystem::path& state,
                            tuf::Updater& updater, const ReleaseManifest& manifest, StageProgress* progress,
                            const RangeOpener& blocks = {});

}  // namespace beta
