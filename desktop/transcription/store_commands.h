#pragma once
// The capture store's and the transcript file's commands of the front end: store_capture,
// load_capture, pending_captures, failed_captures, discard_capture, mark_capture_uploaded,
// mark_capture_failed and save_transcript.

#include <cstdint>
#include <filesystem>
#include <functional>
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

// A capture the backend holds in a newer version than any row of its id in the store, because the
// store refused it (kept_copies.h keeps it sealed on disk meanwhile).
struct HeldCapture {
    std::string uuid;
    std::string payload;
    std::int64_t since_ms = 0;  // when it was held (or its kept file written), Unix milliseconds
    // The held copy reached the service; the store's older row of it, which the store would not let
    // go of yet, is neither listed nor sent.
    bool delivered = false;
};

// The held captures, as the store's commands see them. pending_captures lists each held copy in
// place of its id's row (or after the rows, when the store has none; alone, when the store cannot
// list), so that recovery queues no older version of it and finds it while the store is damaged;
// load_capture hands the held copy over (and answers null once it was delivered); discard_capture
// drops it too.
struct HeldCaptures {
    // Tries to store the held copies (without waiting for a store already under way), before a
    // listing: those the store takes are listed from the store.
    std::function<void()> try_store;
    std::function<std::vector<HeldCapture>()> list;
    // The held copy of `uuid`, from now on the one being sent; none when none is held.
    std::function<std::optional<HeldCapture>(std::string_view uuid)> hand_over;
    // The member threw the capture away.
    std::function<void(std::string_view uuid)> discard;
};

// Registers the bodies. `store` and `opener` must outlive the table.
void register_capture_store_commands(commands::CommandTable& table, CaptureStore& store,
                                     platform::UrlOpener& opener, DownloadsFolder downloads,
                                     HeldCaptures held = {});

}  // namespace kivo::transcription
