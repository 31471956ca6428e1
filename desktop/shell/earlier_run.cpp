/*
 * Posts one job that gathers the earlier run's copies, hands them to `unsaved` and tries the store
 * once.
 */
#include "desktop/shell/earlier_run.h"

#include <utility>

namespace kivo::shell {

void adopt_earlier_run(TaskRunner& store_lane, UnsavedCapture& unsaved, LeftByEarlierRun left) {
    // `unsaved` is captured by reference and must outlive the job; `left` moves in with its
    // callbacks.
    store_lane.post([&unsaved, left = std::move(left)] {
        // The journals first: once this run's journal is set, its drafts are written there too.
        auto journaled = left.recover_journals ? left.recover_journals()
                                               : std::vector<transcription::FoundCopy>{};
        unsaved.adopt(left.find_kept_copies ? left.find_kept_copies()
                                            : std::vector<transcription::FoundCopy>{});
        unsaved.set_journal(left.journals);
        unsaved.adopt_journals(std::move(journaled));
        if (!unsaved.holds_refused())
            return;
        (void)unsaved.store_held();
        // The result of store_held() is dropped; what is still held decides.
        if (unsaved.holds_refused() && left.still_held)
            left.still_held();
    });
}

}  // namespace kivo::shell
