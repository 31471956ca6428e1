#pragma once
// The capture store's and the transcript file's commands of the front end: store_capture,
// load_capture, pending_captures, failed_captures, discard_capture, mark_capture_uploaded,
// mark_capture_failed and save_transcript.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/commands/command.h"
#include "desktop/transcription/store.h"
#include "platform/url_opener.h"

namespace kivo::transcription {

// Where save_transcript writes, asked at every save so a changed folder is followed: in production
// platform::downloads_dir(platform::process_environment()); nullopt when there is no home folder.
using DownloadsFolder = std::function<std::optional<std::filesystem::path>()>;

// Captures held in memory in a newer version than the store's row of their id, while the store
// refuses them. pending_captures leaves their rows out, so that recovery queues no older version of
// them (they are listed once the store takes the newer one), and load_capture hands the held
// version over for a capture queued before it was held, so that an older version is never sent.
struct HeldCaptures {
    std::function<bool(std::string_view uuid)> holds;
    // The held version of `uuid`, from now on the one being sent; none when none is held.
    std::function<std::optional<std::string>(std::string_view uuid)> hand_over;
};

// Registers the bodies. `store` and `opener` must outlive the table.
void register_capture_store_commands(commands::CommandTable& table, CaptureStore& store,
                                     platform::UrlOpener& opener, DownloadsFolder downloads,
                                     HeldCaptures held = {});

}  // namespace kivo::transcription
