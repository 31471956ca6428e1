#pragma once
// Helpers for the work-notes store tests: a temporary data folder with a signed-in member's store,
// notes made to measure, a word list that blocks one word, and golden files.

#include <cstdlib>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "desktop/work_notes/note_record.h"
#include "desktop/processing/redact_words.h"
#include "desktop/work_notes/store_file.h"
#include "desktop/processing/terms.h"
#include "platform/fake/fake_clock.h"

namespace kivo::work_notes::testing {

using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;

inline const OwnerIds kMember{"01HZX3K4M5N6P7Q8R9S0T1V2W3", "01HZX3K4M5N6P7Q8R9S0T1V2W4"};
inline const OwnerIds kOtherMember{"01HZX3K4M5N6P7Q8R9S0T1V2W3", "01HZX3K4M5N6P7Q8R9S0T1V2W5"};

inline std::string golden(const std::string& name) {
    const char* root = std::getenv("KIVO_SOURCE_DIR");
    return read_file(std::filesystem::path(root ? root : ".") / "desktop/work_notes/testdata" /
                     name);
}

// A word list that blocks the word "acme" (it becomes "[client]").
inline RedactionContext blocking_terms() {
    TermsResponse terms;
    terms.version = "v1";
    terms.salt = "s";
    terms.max_ngram = 1;
    terms.terms.push_back(TermEntry{word_list_key("s", "acme"), "block", std::nullopt});
    return *redaction_context_from_terms(terms, std::nullopt);
}

inline WorkNote make_note(std::string id, std::int64_t created_at = 1'700'000'000) {
    WorkNote note;
    note.id = std::move(id);
    note.title = "A title";
    note.text = "Some text about the work.";
    note.created_at = created_at;
    note.occurred_at = "2024-05-01T09:00:00Z";
    return note;
}

// A data folder and an open store of kMember in it, with its log lines kept.
struct StoreFixture {
    TempDir dir;
    platform::FakeClock clock;
    std::vector<std::string> log;
    Path data() const { return dir.path() / "data"; }
    Path folder() const { return base::work_notes_dir(kMember, data()); }
    Path queue() const { return base::story_seeds_dir(kMember, data()); }
    StoreEnv env() {
        return StoreEnv{[this](std::string_view line) { log.emplace_back(line); }, &clock};
    }
    WorkNotesStore open() { return open_store(data(), kMember, env()); }
};

}  // namespace kivo::work_notes::testing
