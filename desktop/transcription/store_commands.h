#pragma once
// The capture store's and the transcript file's commands of the front end: store_capture,
// load_capture, pending_captures, failed_captures, discard_capture, mark_capture_uploaded,
// mark_capture_failed and save_transcript.

#include <filesystem>
#include <functional>
#include <optional>

#include "desktop/commands/command.h"
#include "desktop/transcription/store.h"
#include "platform/url_opener.h"

namespace kivo::transcription {

// Where save_transcript writes, asked at every save so a changed folder is followed: in production
// platform::downloads_dir(platform::process_environment()); nullopt when there is no home folder.
using DownloadsFolder = std::function<std::optional<std::filesystem::path>()>;

// Registers the bodies. `store` and `opener` must outlive the table.
void register_capture_store_commands(commands::CommandTable& table, CaptureStore& store,
                                     platform::UrlOpener& opener, DownloadsFolder downloads);

}  // namespace kivo::transcription
