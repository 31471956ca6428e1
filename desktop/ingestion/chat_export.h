#pragma once
// Reading a Claude or ChatGPT data export where it lies: the quick look after the member picks a
// file (which app, which format, which Projects) and the full read of an import (the conversations
// of the chosen dates and Projects, judged and kept as candidates, with the counts the member is
// told). Both open the archive through its guarded front (export_archive.h), read projects.json
// whole and stream conversations.json one conversation at a time; neither writes anything.
//
// Runs on the calling thread (never the main thread); the progress callback is called there.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/ingestion/chat_records.h"
#include "desktop/ingestion/export_archive.h"
#include "desktop/ingestion/export_entry_reader.h"

namespace kivo::ingestion {

// What the quick look found.
struct ExportSource {
    ChatVendor vendor = ChatVendor::claude;
    std::string format;
    std::vector<ExportProject> projects;
    bool projects_linked = false;
};
nlohmann::ordered_json export_source_json(const ExportSource& source);

// What a full read found.
struct ExportScan {
    std::string format;
    std::vector<ChatCandidate> candidates;  // newest first, at most `keep`
    ExportCounts counts;
    ChatVendor vendor = ChatVendor::claude;
};

// `progress` hears how far the read of the conversations has got, as for a full read.
std::expected<ExportSource, ExportError> open_picked_export(const std::filesystem::path& path,
                                                            EntryProgress progress = {});

// `keep` above 150 counts as 150. `already_have` answers whether the store holds a conversation
// key already.
std::expected<ExportScan, ExportError> open_export(
    const std::filesystem::path& path, const ExportFilter& filter, std::size_t keep,
    std::function<bool(std::string_view key)> already_have, EntryProgress progress);

// Reads projects.json (an empty list without one).
std::expected<std::vector<ExportProject>, ExportError> read_export_projects(ExportArchive& archive);

}  // namespace kivo::ingestion
