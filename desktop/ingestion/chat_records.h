#pragma once
// What the chat-export reader makes of the values in conversations.json and projects.json: the
// Projects of a Claude export, and for each conversation object a summary built while it streams
// past, judged at its closing brace: counted as outside the member's choice, short, unreadable
// or already in the store, or kept as a ChatCandidate with a stable key.
//
// Both apps' layouts go through the same readers: Claude's flat `chat_messages` list, whose
// messages are summarised the moment they are read, and ChatGPT's `mapping` tree, whose nodes
// (at most 400, message texts cut to 900 characters) are held until the conversation ends and
// then read along the branch that ends at `current_node`. Loosely typed keys never refuse a file;
// only a value of the wrong kind under `project`, `chat_messages` or `mapping` (or a list or
// element of the wrong shape, a message, author or ChatGPT node of the wrong kind) ends the read.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/ingestion/export_archive.h"
#include "desktop/ingestion/export_json.h"

namespace kivo::ingestion {

inline constexpr std::size_t kLooseTextChars = 4000;
inline constexpr std::size_t kMessageLimit = 400;
inline constexpr std::size_t kNodeTextChars = 900;
inline constexpr std::size_t kProjectLimit = 500;
inline constexpr std::size_t kMaxKeep = 150;
inline constexpr std::size_t kQuickLookConversations = 25;
inline constexpr std::uint32_t kShortChat = 5;

struct ExportProject {
    std::string id;
    std::string name;
};

// Reads the whole value of projects.json: at most the first 500 Projects with both an id and a
// name. Throws JsonStop for a value that is not a list of Project objects.
std::vector<ExportProject> read_project_list(JsonPull& json);

enum class ChatRole { member, assistant, other };

struct ChatMessage {
    ChatRole role = ChatRole::other;
    std::string text;
    std::optional<std::int64_t> time;
    bool visible = true;
};

struct ChatCandidate {
    std::string key;  // "chat-<vendor>-<16 hex digits>"
    std::string first_ask;
    std::vector<std::string> asks;  // the later asks, in time order, at most 6
    std::optional<std::string> title;
    std::optional<std::string> last_reply;
    std::optional<std::string> project_name;
    std::int64_t started_at = 0;
    std::uint32_t prompt_count = 0;
    ChatVendor vendor = ChatVendor::claude;
};

struct ExportFilter {
    std::int64_t from = INT64_MIN;
    std::int64_t to = INT64_MAX;
    std::optional<std::set<std::string>> projects;  // absent: every Project
    bool include_unfiled = true;
};

struct ExportCounts {
    std::uint64_t fresh = 0;  // kept, or would have been but for `keep`
    std::uint64_t seen = 0;   // conversation objects read
    std::uint64_t short_chats = 0;
    std::uint64_t outside = 0;
    std::uint64_t unreadable = 0;
    std::uint64_t already_have = 0;
};

// What the conversation reading reads from and writes to while one export is read.
struct ScanContext {
    bool look_only = false;
    std::size_t keep = 0;
    ExportFilter filter;
    std::unordered_map<std::string, std::string> project_names;
    std::function<bool(std::string_view key)> already_have;
    std::shared_ptr<std::uint64_t> repaired = std::make_shared<std::uint64_t>(0);

    ExportCounts counts;
    bool projects_linked = false;
    std::optional<ChatVendor> vendor;  // from the conversations; unknown until one has messages
    // The first 8 key names (each cut to 32 characters) of the last conversation object read.
    std::vector<std::string> first_keys;
    std::vector<ChatCandidate> candidates;  // newest started_at first, at most `keep`
};

// Reads one element of the conversation list and judges it. Throws JsonStop for a wrong shape.
void read_conversation_object(JsonPull& json, ScanContext& context);

// Readers of single loosely typed values.
std::optional<std::string> read_loose_text(JsonPull& json, std::size_t max_chars = kLooseTextChars);
std::optional<std::int64_t> read_loose_time(JsonPull& json);
std::optional<std::int64_t> loose_time_from_number(double value);
std::optional<std::int64_t> loose_time_from_text(std::string_view text);

// "chat-<vendor>-" and the first 8 bytes of SHA-256 over "<vendor>:<id>" in hex.
std::string chat_key(ChatVendor vendor, std::string_view id);

}  // namespace kivo::ingestion
