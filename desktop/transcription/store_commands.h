#pragma once
// The capture store's and the transcript file's commands of the front end: store_capture,
// load_capture, pending_captures, failed_captures, discard_capture, mark_capture_uploaded,
// mark_capture_failed and save_transcript.

#include <filesystem>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/command.h"
#include "desktop/transcription/store.h"
#include "platform/url_opener.h"

namespace kivo::transcription {

// Where save_transcript writes, asked at every save so a changed folder is followed: in production
// platform::downloads_dir(platform::process_environment()); nullopt when there is no home folder.
using DownloadsFolder = std::function<std::optional<std::filesystem::path>()>;

// A newer version of a capture than the store's row of its id, held in memory while the store
// refuses it.
struct HeldCapture {
    std::string uuid;
    std::string payload;
    std::int64_t held_at_ms = 0;  // Unix milliseconds
};

// The held captures: pending_captures lists each in place of the store's row of its id (or after
// the rows, when the store has none), and load_capture hands it over to be sent, so an older
// version of a held capture is never sent.
struct HeldCaptures {
    std::function<std::vector<HeldCapture>()> list;
    // The held version of `uuid`, from now on the one being sent; none when none is held.
    std::function<std::optional<std::string>(std::string_view uuid)> hand_over;
};

// Registers the bodies. `store` and `opener` must outlive the table.
void register_capture_store_commands(commands::CommandTable& table, CaptureStore& store,
                                     platform::UrlOpener& opener, DownloadsFolder downloads,
                                     HeldCaptures held = {});

}  // namespace kivo::transcription
