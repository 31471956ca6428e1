#pragma once
// What an earlier run left unsaved, taken back at start: its kept files (captures the store refused
// or that were sealed as it ended) and its capture journals (captures it was still writing when it
// ended without saving them). Reading them waits on the data folder, which may stall, and a journal
// may be huge: the work runs on the capture store's lane, so the window starts at once, and the
// page's capture-store commands, queued behind it on that lane, list the held copies once they are
// ready (never the store's older row of one first, so nothing is sent twice).

#include <functional>
#include <memory>
#include <vector>

#include "desktop/shell/dispatcher.h"
#include "desktop/shell/unsaved_capture.h"
#include "desktop/transcription/capture_journal.h"
#include "desktop/transcription/kept_copies.h"

namespace kivo::shell {

struct LeftByEarlierRun {
    // The journals earlier runs left (CaptureJournals::recover), read before this run writes any.
    std::function<std::vector<transcription::FoundCopy>()> recover_journals;
    // The kept files earlier runs left (KeptCopies::find).
    std::function<std::vector<transcription::FoundCopy>()> find_kept_copies;
    // Where this run's drafts are written as they go, once the earlier journals are read.
    std::shared_ptr<transcription::CaptureJournals> journals;
    // Called on the lane when a copy is still held after the store was tried (to try it again
    // later).
    std::function<void()> still_held;
};

// Posts the taking back of what an earlier run left to `store_lane`; returns at once.
void adopt_earlier_run(TaskRunner& store_lane, UnsavedCapture& unsaved, LeftByEarlierRun left);

}  // namespace kivo::shell
