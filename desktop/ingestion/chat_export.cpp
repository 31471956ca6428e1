/*
 * Turns a picked export file into either a quick description or a full scan. Both entry points
 * fill a ScanContext with their limits and hand it to one shared read, which opens the archive,
 * reads the projects, streams the conversations through that context and settles which app the
 * export came from. They differ in what they ask of the context and what they take out of it
 * afterwards. A JsonStop thrown while parsing is caught here and becomes an ExportError, so
 * callers get failures as values.
 */
#include "desktop/ingestion/chat_export.h"

#include <algorithm>

namespace kivo::ingestion {

namespace {

std::string format_description(ChatVendor vendor, bool has_projects) {
    if (vendor == ChatVendor::chatgpt)
        return "conversations.json with a mapping tree";
    return has_projects ? "conversations.json with chat_messages, projects.json"
                        : "conversations.json with chat_messages";
}

// The returned function holds the reader by reference, so the reader has to outlive the JsonPull
// built on it.
JsonPull::Source source_of(ExportEntryReader& reader) {
    return [&reader](char* out, std::size_t size) { return reader.read(out, size); };
}

// How the read of the conversations ended. The causes are kept apart because read_export gives a
// different error for each.
struct ConversationsRead {
    bool failed = false;
    bool stopped_early = false;
    bool too_deep = false;
    bool budget_exceeded = false;
};

ConversationsRead read_export_conversations(ExportEntryReader& reader, ScanContext& context) {
    ConversationsRead result;
    JsonPull json(source_of(reader));
    try {
        if (json.peek() != JsonPull::Kind::array)
            json.expected("a list of conversations");
        json.begin_array();
        while (json.next_element()) {
            // `seen` is raised by read_conversation_object, so the quick look stops on reaching
            // the element after its limit, before parsing it.
            if (context.look_only && context.counts.seen >= kQuickLookConversations) {
                result.stopped_early = true;
                break;
            }
            read_conversation_object(json, context);
        }
        // After an early stop the parser still stands inside the list, where a check for the end
        // of the text would fail.
        if (!result.stopped_early)
            json.expect_end();
    } catch (const JsonStop&) {
        result.failed = true;
    }
    // The catch drops the exception, so the reader's own flags are what is left to tell a limit
    // from broken JSON.
    result.too_deep = reader.nested_too_deep();
    result.budget_exceeded = reader.budget_exceeded();
    return result;
}

struct ReadExport {
    ExportArchive archive;
    ScanContext context;
    std::vector<ExportProject> projects;
    ChatVendor vendor = ChatVendor::claude;
};

// The steps both reads share: open, check, read projects.json, stream conversations.json and
// decide the export's vendor.
std::expected<ReadExport, ExportError> read_export(const std::filesystem::path& path,
                                                   ScanContext context, EntryProgress progress,
                                                   bool want_project_names) {
    auto opened = open_export_file(path);
    if (!opened)
        return std::unexpected(opened.error());
    auto archive = read_zip_directory(std::move(opened->file), opened->length);
    if (!archive)
        return std::unexpected(archive.error());
    auto projects = read_export_projects(*archive);
    if (!projects)
        return std::unexpected(projects.error());
    // Names are needed just for the candidates of a full read; the quick look keeps none and
    // passes false.
    if (want_project_names)
        for (const ExportProject& project : *projects)
            context.project_names.emplace(project.id, project.name);

    // The reader shares the context's repair counter, which read_conversation_object compares
    // before and after each conversation to find those whose text had to be repaired.
    auto entry = open_export_entry(*archive, archive->conversations_entry, context.repaired,
                                   std::move(progress));
    if (!entry)
        return std::unexpected(entry.error());
    const ConversationsRead read = read_export_conversations(**entry, context);

    // What the conversations themselves showed outranks what the archive suggested.
    const std::optional<ChatVendor> seen_vendor = context.vendor ? context.vendor : archive->vendor;
    // Describes an export that was not recognised by the keys of the last conversation read to its
    // end, for example "conversations with uuid, name". Without such a conversation there are no
    // keys to name.
    auto key_names_detail = [&]() -> std::string {
        if (context.first_keys.empty())
            return "conversations.json that isn\u2019t a list of chats";
        std::string detail = "conversations with ";
        for (std::size_t i = 0; i < context.first_keys.size(); ++i)
            detail += (i ? ", " : "") + context.first_keys[i];
        return detail;
    };
    // The two limits are checked before the general failure, since hitting one can also break the
    // parse and would otherwise be reported as a file cut off part-way.
    if (read.budget_exceeded)
        return std::unexpected(ExportError{ExportErrorKind::unpacks_too_far, {}, {}});
    if (read.too_deep)
        return std::unexpected(unreadable(std::string(kTooDeep), seen_vendor));
    if (read.failed) {
        // No conversation got as far as a message list, so the format is unknown and the keys are
        // the best description.
        if (!context.vendor)
            return std::unexpected(unreadable(key_names_detail(), seen_vendor));
        return std::unexpected(unreadable(
            format_description(*context.vendor, archive->has_projects()) + ", cut off part-way",
            seen_vendor));
    }
    // The JSON was sound, but not one conversation had a `chat_messages` or `mapping` key.
    if (context.counts.seen > 0 && !context.vendor)
        return std::unexpected(unreadable(key_names_detail(), seen_vendor));
    if (context.counts.seen == 0 && !archive->vendor)
        return std::unexpected(unreadable("an empty conversations.json", std::nullopt));
    // One of the two is set by now: with conversations seen the context has a vendor, and without
    // them the archive does.
    const ChatVendor vendor = context.vendor ? *context.vendor : *archive->vendor;
    return ReadExport{std::move(*archive), std::move(context), std::move(*projects), vendor};
}

}  // namespace

nlohmann::ordered_json export_source_json(const ExportSource& source) {
    nlohmann::ordered_json projects = nlohmann::ordered_json::array();
    for (const ExportProject& project : source.projects)
        projects.push_back({{"id", project.id}, {"name", project.name}});
    return nlohmann::ordered_json{{"vendor", std::string(vendor_key(source.vendor))},
                                  {"format", source.format},
                                  {"projects", std::move(projects)},
                                  {"projects_linked", source.projects_linked}};
}

std::expected<std::vector<ExportProject>, ExportError> read_export_projects(ExportArchive& archive) {
    // An export without projects.json is valid and yields an empty list, not an error.
    if (!archive.projects_entry)
        return std::vector<ExportProject>{};
    auto entry = open_export_entry(archive, *archive.projects_entry, nullptr, {});
    if (!entry)
        return std::unexpected(entry.error());
    ExportEntryReader& reader = **entry;
    JsonPull json(source_of(reader));
    try {
        auto projects = read_project_list(json);
        json.expect_end();
        return projects;
    } catch (const JsonStop&) {
        // Running out of the unpacking budget also surfaces as a JsonStop, so it is ruled out
        // before the content is blamed.
        if (reader.budget_exceeded())
            return std::unexpected(ExportError{ExportErrorKind::unpacks_too_far, {}, {}});
        return std::unexpected(unreadable("projects.json that isn\u2019t a list of Projects",
                                          archive.vendor ? archive.vendor : ChatVendor::claude));
    }
}

std::expected<ExportSource, ExportError> open_picked_export(const std::filesystem::path& path,
                                                            EntryProgress progress) {
    ScanContext context;
    context.look_only = true;
    // A quick look counts conversations and notes their format, but keeps no candidates.
    context.keep = 0;
    auto read = read_export(path, std::move(context), std::move(progress), false);
    if (!read)
        return std::unexpected(read.error());
    ExportSource source;
    source.vendor = read->vendor;
    source.format = format_description(read->vendor, read->archive.has_projects());
    if (read->context.counts.seen == 0)
        source.format += ", no conversations";
    if (read->vendor == ChatVendor::claude) {
        source.projects = std::move(read->projects);
        // Answers for the conversations the quick look reached, and is false for an export without
        // any.
        source.projects_linked = read->context.counts.seen > 0 && read->context.projects_linked;
    }
    return source;
}

std::expected<ExportScan, ExportError> open_export(
    const std::filesystem::path& path, const ExportFilter& filter, std::size_t keep,
    std::function<bool(std::string_view key)> already_have, EntryProgress progress) {
    ScanContext context;
    // The candidate list is capped here, while the counts still cover the whole export, so a
    // caller can tell that more was found than kept.
    context.keep = std::min(keep, kMaxKeep);
    context.filter = filter;
    context.already_have = std::move(already_have);
    auto read = read_export(path, std::move(context), std::move(progress), true);
    if (!read)
        return std::unexpected(read.error());
    ExportScan scan;
    scan.format = format_description(read->vendor, read->archive.has_projects());
    scan.candidates = std::move(read->context.candidates);
    scan.counts = read->context.counts;
    scan.vendor = read->vendor;
    return scan;
}

}  // namespace kivo::ingestion
