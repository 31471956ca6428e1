#pragma once
// The import run: under the Story-sources lock, turns the fetched pull requests and sessions of
// an import into notes (pull requests first, then sessions), at most 150 a run and never past the
// inbox's 200 notes, remembers what it passed, moves the import cursors over the stretch it
// covered, saves the store and logs one "import" line.
//
// A pull request whose details gh could not give is kept for a later run: it is not remembered,
// the pull-request cursor stops before it, the sessions are still looked at, and the summary
// counts it in `prs_left`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/work_notes/import_candidates.h"
#include "desktop/processing/redact.h"
#include "desktop/work_notes/store_file.h"

namespace kivo::work_notes {

inline constexpr std::size_t kImportNoteCap = 150;

struct ImportSummary {
    std::uint64_t added = 0;
    std::uint64_t prs = 0;
    std::uint64_t sessions = 0;
    bool full = false;
    bool more = false;
    GhStatus gh = GhStatus::skipped;
    std::optional<std::string> covered_back_to;
    std::uint64_t room = 0;
    // What the import set out to bring in, counted like the estimate when the work was chosen.
    std::uint64_t other_repo_prs = 0;
    std::uint64_t total = 0;
    std::uint64_t prs_left = 0;  // pull requests kept for a retry
    // The import's deadline passed: what was read is filed, the rest waits for the next import.
    bool cut_short = false;
};
nlohmann::ordered_json import_summary_json(const ImportSummary& summary);

std::expected<ImportSummary, std::string> run_import(work_notes::WorkNotesStore& store,
                                                     const ImportWindows& windows,
                                                     const ImportCandidates& candidates,
                                                     const FetchedWork& fetched,
                                                     const work_notes::RedactionContext& terms,
                                                     std::int64_t now);

}  // namespace kivo::work_notes
