#pragma once
// The chat-export import run: turns the conversations a read of an export kept (chat_export.h)
// into redacted work notes in the member's inbox, one per conversation the store does not know,
// at most 150 a run and never past the inbox's 200 notes; saves the store once at the end and
// logs one "chat_import" line. Runs while the command body holds the Story-sources lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/ingestion/chat_export.h"
#include "desktop/processing/redact.h"
#include "desktop/work_notes/shelves.h"
#include "desktop/work_notes/store_file.h"

namespace kivo::work_notes {

inline constexpr std::size_t kImportCap = 150;

struct ChatImportOutcome {
    std::optional<ingestion::ChatVendor> vendor;
    std::uint64_t added = 0;
    bool full = false;
    bool more = false;
    std::uint64_t conversations = 0;
    std::uint64_t short_chats = 0;
    std::uint64_t unreadable = 0;
    std::uint64_t room = 0;
};
nlohmann::ordered_json chat_import_outcome_json(const ChatImportOutcome& outcome);

// The outcome when the inbox is already full and the export is not opened.
ChatImportOutcome full_inbox_outcome();

// The save's error text is the only failure.
std::expected<ChatImportOutcome, std::string> run_chat_import(work_notes::WorkNotesStore& store,
                                                              const ingestion::ExportScan& scan,
                                                              const work_notes::RedactionContext& terms,
                                                              std::int64_t now);

// 200 less the notes in the inbox, at least 0.
std::uint64_t inbox_room(const work_notes::WorkNotesStore& store);

}  // namespace kivo::work_notes
