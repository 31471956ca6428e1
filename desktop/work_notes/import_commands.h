#pragma once
// The bodies of the commands that bring earlier work into the Story sources inbox: the chat-export
// pick (the file dialog and a quick look at the chosen archive) and the chat-export import, and
// the import of merged pull requests and coding sessions with its estimate. Each takes the
// Story-sources lock only in short holds: the dialog, reading an export, running gh and reading
// transcripts happen with it released, and every later hold checks again that the same member is
// signed in. One import of either kind runs at a time (`import_running`).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/commands/command.h"
#include "desktop/ingestion/job_deadline.h"
#include "desktop/work_notes/story_sources_state.h"
#include "platform/clock.h"
#include "platform/file_dialog.h"

namespace kivo::work_notes {

// Where an import lets go of the Story-sources lock for slow work: after reading the chosen export,
// after the search for merged pull requests and sessions, and after fetching the pull requests.
enum class ImportPause { export_read, searched, prs_fetched };

struct ImportServices {
    platform::FileDialog& dialog;
    // An event to every window ("story-export-progress"), its keys in the order set.
    std::function<void(std::string_view name, const nlohmann::ordered_json& payload)> emit;
    // The gh program to run, or none when it is not installed.
    std::function<std::optional<std::string>()> find_gh;
    // The deadline of an import (and of an estimate's search), on the commands' clock.
    std::chrono::milliseconds job_limit = ingestion::kImportJobLimit;
    // Called without the lock at each pause, before the lock is taken again; the program sets
    // none. Another member may sign in at any such moment, which the tests reproduce here.
    std::function<void(ImportPause)> paused = {};
};

void register_import_commands(commands::CommandTable& table, StorySourcesState& state,
                              StorySourcesHost& host, const platform::Clock& clock,
                              ImportServices services);

}  // namespace kivo::work_notes
