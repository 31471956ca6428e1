// Test helper: opens a member's store in the data folder given as the first argument and skips the
// note named by the second, then exits. The crash test kills it while it is inside that skip.

#include <cstdio>

#include "desktop/work_notes/shelves.h"
#include "desktop/work_notes/store_test_support.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    using namespace kivo::work_notes;
    WorkNotesStore store = open_store(argv[1], testing::kMember, StoreEnv{});
    auto skipped = skip_notes(store, {argv[2]}, 1'700'000'100, std::nullopt);
    std::printf("%s\n", skipped ? "skipped" : skipped.error().c_str());
    return skipped ? 0 : 1;
}
