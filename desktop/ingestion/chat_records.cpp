/*
 * Reads conversations one at a time from a pull parser and sorts each into a count, keeping the
 * newest fresh ones as candidates. A list of messages is summarised as it streams by, while a tree
 * of nodes is held until the conversation ends, because the branch to follow may be named after
 * it. The finished conversation is then judged against the filter and the store. ScanContext
 * carries the counts, vendor and candidates from one conversation to the next. Odd values in
 * single fields are mostly skipped, but a wrong shape in the structure refuses the whole file.
 */
#include "desktop/ingestion/chat_records.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "desktop/ingestion/transcript_scan.h"
#include "base/unicode_text.h"
#include "base/record_text.h"

namespace kivo::ingestion {

namespace {

using Kind = JsonPull::Kind;

constexpr std::size_t kProjectRefChars = 128;
constexpr std::size_t kAuthorChars = 64;
constexpr std::size_t kProjectNameChars = 120;
constexpr std::size_t kFirstAskChars = 600;
constexpr std::size_t kLastReplyChars = 900;
// One becomes the candidate's first ask, which leaves up to six for the list of later ones.
constexpr std::size_t kAskLimit = 7;
// These two bound the message that describes an unknown export: at most 8 keys of 32 characters
// each.
constexpr std::size_t kKeyNameChars = 32;
constexpr std::size_t kKeyNames = 8;

// Characters of valid UTF-8 (the entry reader has repaired what was not): its lead bytes.
std::size_t scalar_count(std::string_view text) {
    // Continuation bytes have the form 10xxxxxx, so the top two bits tell them apart: "é" is the
    // bytes C3 A9, of which C3 alone is counted.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Pieces of message text: trimmed, empty ones dropped, joined by line feeds, at most 4000
// characters in all.
class TextGather {
  public:
    void add(std::string_view piece) {
        piece = base::trim_white_space(piece);
        if (piece.empty() || full_)
            return;
        // Cannot go below zero: `full_` is set as soon as the limit is reached, and a full gather
        // has returned above.
        std::size_t room = kLooseTextChars - chars_;
        if (!text_.empty()) {
            // A further piece needs room for its line feed and at least one character, otherwise
            // the text would end in a bare line feed.
            if (room <= 1) {
                full_ = true;
                return;
            }
            text_.push_back('\n');
            ++chars_;
            --room;
        }
        const std::size_t piece_chars = scalar_count(piece);
        // With 3990 characters held, a piece of 20 first costs a line feed, which leaves room for
        // 9; its first 9 characters go in and the gather is full at 4000.
        if (piece_chars > room) {
            text_.append(base::first_chars(piece, room));
            chars_ += room;
            full_ = true;
            return;
        }
        text_.append(piece);
        chars_ += piece_chars;
        if (chars_ >= kLooseTextChars)
            full_ = true;
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::size_t chars_ = 0;
    bool full_ = false;
};

// `unset` is kept apart from `other` because a message that declares no content type is still
// shown.
enum class ContentType { unset, text, other };

// What has been read of a message so far. `text` and `content` are gathered apart because their
// keys may come in either order and read_message chooses between them at the end.
struct MessageParts {
    std::optional<std::string> role;
    TextGather text;
    TextGather content;
    ContentType content_type = ContentType::unset;
    bool hidden = false;
    std::optional<std::int64_t> time;
};

bool read_loose_bool(JsonPull& json) {
    if (json.peek() == Kind::boolean)
        return json.read_boolean();
    // A value that isn't used must still be consumed, or the parser would not be standing at the
    // next key.
    json.skip_value();
    return false;
}

void read_content(JsonPull& json, MessageParts& parts);

void read_content_part(JsonPull& json, MessageParts& parts) {
    switch (json.peek()) {
    case Kind::string:
        parts.content.add(json.read_string(kLooseTextChars));
        return;
    case Kind::object: {
        json.begin_object();
        std::optional<std::string> type, text;
        // Tells a missing `type` from one that could not be read as text. A part without a type is
        // accepted, while one whose type is null is not.
        bool typed = false;
        std::string key;
        while (json.next_key(key)) {
            if (key == "type") {
                typed = true;
                type = read_loose_text(json);
            } else if (key == "text") {
                text = read_loose_text(json);
            } else {
                json.skip_value();
            }
        }
        // Decided after the object ends, since `text` may come before `type`. A part such as
        // {"type":"tool_use","text":"x"} adds nothing.
        if (text && (!typed || type == "text" || type == "multimodal_text"))
            parts.content.add(*text);
        return;
    }
    default:
        json.skip_value();
    }
}

// Takes a plain string, a list of parts, or an object that wraps such a list in `parts`, for which
// it calls itself. Other kinds are skipped and add no text.
void read_content(JsonPull& json, MessageParts& parts) {
    switch (json.peek()) {
    case Kind::string:
        parts.content.add(json.read_string(kLooseTextChars));
        return;
    case Kind::array:
        json.begin_array();
        while (json.next_element())
            read_content_part(json, parts);
        return;
    case Kind::object: {
        json.begin_object();
        std::string key;
        while (json.next_key(key)) {
            if (key == "parts") {
                read_content(json, parts);
            } else if (key == "content_type") {
                // Read loosely like every other text of a record: a number is its decimal text,
                // so it names some other kind of content and hides the message.
                if (const auto type = read_loose_text(json))
                    parts.content_type = *type == "text" || *type == "multimodal_text"
                                             ? ContentType::text
                                             : ContentType::other;
            } else {
                json.skip_value();
            }
        }
        return;
    }
    default:
        json.skip_value();
    }
}

// A string or an object with a `role`; null is no author, and anything else refuses the file.
std::optional<std::string> read_author(JsonPull& json) {
    switch (json.peek()) {
    case Kind::string:
        return json.read_string(kAuthorChars);
    case Kind::null:
        json.read_null();
        return std::nullopt;
    case Kind::object: {
        json.begin_object();
        std::optional<std::string> role;
        std::string key;
        while (json.next_key(key)) {
            if (key == "role")
                role = read_loose_text(json);
            else
                json.skip_value();
        }
        return role;
    }
    default:
        // `expected` stops the read by throwing, which is why no value is returned on this path.
        json.expected("an author");
    }
}

// A message object; none for null and for one without a role. Anything but an object or null
// refuses the file.
std::optional<ChatMessage> read_message(JsonPull& json, std::size_t text_chars) {
    if (json.peek() == Kind::null) {
        json.read_null();
        return std::nullopt;
    }
    if (json.peek() != Kind::object)
        json.expected("a message");
    json.begin_object();
    MessageParts parts;
    std::string key;
    while (json.next_key(key)) {
        if (key == "role" || key == "sender") {
            parts.role = read_loose_text(json);
        } else if (key == "author") {
            parts.role = read_author(json);
        } else if (key == "text") {
            if (auto text = read_loose_text(json))
                parts.text.add(*text);
        } else if (key == "content") {
            read_content(json, parts);
        } else if (key == "created_at" || key == "create_time") {
            parts.time = read_loose_time(json);
        } else if (key == "metadata") {
            // Metadata of another kind is passed over without refusing the file; at worst a hidden
            // message then counts as visible.
            if (json.peek() != Kind::object) {
                json.skip_value();
                continue;
            }
            json.begin_object();
            std::string inner;
            while (json.next_key(inner)) {
                if (inner == "is_visually_hidden_from_conversation")
                    parts.hidden = read_loose_bool(json);
                else
                    json.skip_value();
            }
        } else {
            json.skip_value();
        }
    }
    // Checked after the last key, so the parser has left the object even when the message is
    // dropped.
    if (!parts.role)
        return std::nullopt;
    ChatMessage message;
    // Both apps' names for the person map to `member`. A role such as "system" becomes `other`:
    // its text is ignored later, but its time still counts.
    message.role = *parts.role == "user" || *parts.role == "human" ? ChatRole::member
                   : *parts.role == "assistant"                  ? ChatRole::assistant
                                                                 : ChatRole::other;
    // `text` wins over `content`, so a message that carries the same words in both is not doubled.
    message.text = !parts.text.text().empty() ? parts.text.text() : parts.content.text();
    if (text_chars < kLooseTextChars)
        message.text = std::string(base::first_chars(message.text, text_chars));
    message.time = parts.time;
    // A message is hidden by its metadata flag or by a declared content type other than text.
    message.visible = !parts.hidden && parts.content_type != ContentType::other;
    return message;
}

// One node of a `mapping` tree, held until the conversation has been read, when read_mapping_order
// picks the branch.
struct ChatNode {
    std::string id;
    std::optional<std::string> parent;
    std::optional<ChatMessage> message;
};

// Texts are kept whole (each at most 4000 characters) and clipped once, when a candidate is made.
// The order of a message within its conversation: its own time, else the last time seen before
// it, then its sequence number.
struct Order {
    // The lowest time puts messages that come before any timed one ahead of all the others.
    std::int64_t time = INT64_MIN;
    std::uint64_t seq = 0;
    bool operator<(const Order& o) const { return time != o.time ? time < o.time : seq < o.seq; }
};

struct Prompt {
    std::string text;
    Order order;
};

// The running digest of a conversation, so that a message list need not be held. `asks` stays
// sorted by order and never exceeds kAskLimit; `last_time` is the time most recently read, not the
// latest one.
struct ConversationSummary {
    std::uint64_t next_seq = 0;
    std::optional<std::int64_t> last_time;
    std::optional<std::int64_t> earliest_time;
    std::uint32_t prompt_count = 0;
    std::optional<Prompt> first_prompt;
    std::vector<Prompt> asks;
    std::optional<Prompt> last_reply;
};

// Runs of non-white-space; ASCII is tested directly, other characters by their Unicode property.
std::size_t word_count(std::string_view text) {
    // Counts the steps from white space into a word, so runs of spaces and spaces at either end
    // add nothing.
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        bool space;
        if (c < 0x80) {
            space = c == ' ' || (c >= '\t' && c <= '\r');  // ASCII's White_Space
            ++i;
        } else {
            // At least one byte, so that the loop moves on even where no sequence is recognised.
            const std::size_t length = std::max<std::size_t>(base::utf8_sequence_at(text, i), 1);
            const std::u32string point = base::code_points(text.substr(i, length));
            space = !point.empty() && base::is_unicode_white_space(point[0]);
            i += length;
        }
        if (!space && !in_word)
            ++words;
        in_word = !space;
    }
    return words;
}

// Adds one message to the digest. Even a hidden message takes a sequence number and moves the
// clock, because the messages after it may have no time of their own.
void summarize_conversation(ConversationSummary& summary, const ChatMessage& message) {
    Order order{INT64_MIN, summary.next_seq++};
    if (message.time) {
        summary.last_time = message.time;
        if (!summary.earliest_time || *message.time < *summary.earliest_time)
            summary.earliest_time = message.time;
    }
    // Messages timed 100, none and 90 get the orders (100, 0), (100, 1) and (90, 2): the second
    // borrows 100 and follows the first, while the third sorts before both.
    if (summary.last_time)
        order.time = *summary.last_time;
    if (!message.visible)
        return;
    if (message.role == ChatRole::member) {
        // Without a marker the prompt is the text itself; white space is folded when it is clipped.
        const std::string prompt = message.text.find("[Image") == std::string::npos
                                       ? std::string(base::trim_white_space(message.text))
                                       : strip_image_markers(message.text);
        // A message made of image markers alone leaves nothing, and so does not count as a prompt.
        if (prompt.empty())
            return;
        ++summary.prompt_count;
        if (!summary.first_prompt || order < summary.first_prompt->order)
            summary.first_prompt = Prompt{prompt, order};
        // Short replies such as "yes, go on" count as prompts and may be the first one, but fewer
        // than six words do not make an ask.
        if (word_count(prompt) >= 6) {
            auto at = std::upper_bound(summary.asks.begin(), summary.asks.end(), order,
                                       [](const Order& o, const Prompt& p) { return o < p.order; });
            // A position at the limit means that seven earlier asks are held already. Otherwise
            // the new ask goes in and the latest of eight drops off, which leaves the earliest
            // seven whatever order they arrive in.
            if (static_cast<std::size_t>(at - summary.asks.begin()) < kAskLimit) {
                summary.asks.insert(at, Prompt{prompt, order});
                if (summary.asks.size() > kAskLimit)
                    summary.asks.resize(kAskLimit);
            }
        }
    } else if (message.role == ChatRole::assistant) {
        const std::string_view reply = base::trim_white_space(message.text);
        // A reply replaces the one held unless it sorts before it, so the last in conversation
        // order stays.
        if (!reply.empty() && (!summary.last_reply || !(order < summary.last_reply->order)))
            summary.last_reply = Prompt{std::string(reply), order};
    }
}

// The fields of one conversation, in whatever order its keys bring them. `skipped` marks it as
// outside the filter, and `mapping_broken` marks a tree whose branch could not be followed.
struct Conversation {
    std::optional<std::string> id;
    std::optional<std::string> title;
    std::optional<std::int64_t> created;
    std::optional<std::string> project;
    std::optional<std::string> current_node;
    std::optional<ChatVendor> vendor;
    bool skipped = false;
    bool mapping_read = false;
    bool mapping_broken = false;
    std::vector<ChatNode> nodes;
    ConversationSummary summary;
};

bool outside_window(const ExportFilter& filter, std::int64_t time) {
    // Both ends belong to the window.
    return time < filter.from || time > filter.to;
}

void check_project(Conversation& conversation, const ExportFilter& filter) {
    if (!filter.projects)
        return;
    // Without a project the chat passes only if unfiled chats are wanted; with one, its id must be
    // among those chosen.
    if (!conversation.project ? !filter.include_unfiled
                              : !filter.projects->contains(*conversation.project))
        conversation.skipped = true;
}

std::optional<std::string> read_project_ref(JsonPull& json) {
    switch (json.peek()) {
    case Kind::string:
        return json.read_string(kProjectRefChars);
    case Kind::null:
        json.read_null();
        return std::nullopt;
    case Kind::object: {
        json.begin_object();
        std::optional<std::string> id;
        std::string key;
        while (json.next_key(key)) {
            if (key == "id" || key == "uuid")
                id = read_loose_text(json);
            else
                json.skip_value();
        }
        return id;
    }
    default:
        json.expected("a project");
    }
}

// Expects a list or an object, which the caller has made sure of. A list is summarised at once in
// file order; the nodes of an object are stored for read_mapping_order.
void read_messages(JsonPull& json, Conversation& conversation) {
    std::size_t tally = 0;
    if (json.peek() == Kind::array) {
        json.begin_array();
        while (json.next_element()) {
            // Elements over the limit are still passed over one by one, so the parser reaches the
            // end of the list and the rest of the file can be read.
            if (tally++ >= kMessageLimit) {
                json.skip_value();
                continue;
            }
            if (auto message = read_message(json, kLooseTextChars))
                summarize_conversation(conversation.summary, *message);
        }
        return;
    }
    json.begin_object();
    conversation.mapping_read = true;
    std::string key;
    while (json.next_key(key)) {
        // Nodes over the limit are not stored, so a branch that runs through one of them cannot be
        // followed and the chat counts as unreadable.
        if (tally++ >= kMessageLimit) {
            json.skip_value();
            continue;
        }
        ChatNode node;
        node.id = std::string(base::first_chars(key, kLooseTextChars));
        // A null node is an empty one; anything else but an object refuses the file.
        if (json.peek() == Kind::null) {
            json.read_null();
        } else if (json.peek() == Kind::object) {
            json.begin_object();
            std::string inner;
            while (json.next_key(inner)) {
                if (inner == "parent")
                    node.parent = read_loose_text(json);
                else if (inner == "message")
                    node.message = read_message(json, kNodeTextChars);
                else
                    json.skip_value();
            }
        } else {
            json.expected("a conversation node");
        }
        conversation.nodes.push_back(std::move(node));
    }
}

// Feeds the ChatGPT branch that ends at `current_node` (or every node, without one).
void read_mapping_order(Conversation& conversation) {
    // Conversations with a message list were summarised while they were read and have no nodes to
    // order.
    if (!conversation.mapping_read)
        return;
    auto& nodes = conversation.nodes;
    std::vector<std::size_t> path;
    if (conversation.current_node) {
        // The keys are views into the nodes' own ids, so `nodes` must not change while this map is
        // in use.
        std::unordered_map<std::string_view, std::size_t> by_id;
        for (std::size_t i = 0; i < nodes.size(); ++i)
            by_id[nodes[i].id] = i;
        auto at = by_id.find(*conversation.current_node);
        if (at == by_id.end()) {
            conversation.mapping_broken = true;
            return;
        }
        path.push_back(at->second);
        // Never more steps than there are nodes, so a cycle of parents ends too.
        for (std::size_t steps = 0; steps < nodes.size(); ++steps) {
            // Climbs from the end of the branch to its root, then turns the path round: from b0
            // the steps b0, u0, root become root, u0, b0, and a side branch off b0 is never
            // visited.
            const ChatNode& node = nodes[path.back()];
            if (!node.parent)
                break;
            auto parent = by_id.find(*node.parent);
            // A parent that isn't there means part of the chat is missing, so it is marked broken
            // and not summarised from the rest.
            if (parent == by_id.end()) {
                conversation.mapping_broken = true;
                return;
            }
            path.push_back(parent->second);
        }
        std::reverse(path.begin(), path.end());
    } else {
        for (std::size_t i = 0; i < nodes.size(); ++i)
            path.push_back(i);
    }
    for (std::size_t i : path)
        if (nodes[i].message)
            summarize_conversation(conversation.summary, *nodes[i].message);
}

// Puts the conversation into exactly one count besides `seen`, the first that fits, so the order
// of the checks decides what the member is told. In a quick look it returns after `seen`, because
// the messages were skipped and there is nothing to judge by.
void judge(Conversation& c, ScanContext& context, std::uint64_t repaired_before) {
    ExportCounts& counts = context.counts;
    ++counts.seen;
    if (!context.vendor && c.vendor)
        context.vendor = c.vendor;
    if (context.look_only)
        return;
    // A repair counter that rose since the conversation began means its text was altered on the
    // way in, which makes it unreadable here even though it parsed.
    if (!c.vendor || *context.repaired != repaired_before || c.mapping_broken) {
        ++counts.unreadable;
        return;
    }
    // Without any time the chat cannot be placed within the chosen dates, so it counts as outside
    // them.
    if (!c.created && !c.summary.earliest_time) {
        ++counts.outside;
        return;
    }
    // The conversation's own creation time comes first; the earliest message time stands in when
    // there is none.
    const std::int64_t started_at = c.created ? *c.created : *c.summary.earliest_time;
    if (c.skipped || outside_window(context.filter, started_at)) {
        ++counts.outside;
        return;
    }
    // check_project runs only when a project key turns up. A Claude chat without one is therefore
    // held to the `include_unfiled` choice here, while a ChatGPT chat without one passes.
    if (*c.vendor == ChatVendor::claude && context.filter.projects &&
        (c.project ? !context.filter.projects->contains(*c.project)
                   : !context.filter.include_unfiled)) {
        ++counts.outside;
        return;
    }
    if (c.summary.prompt_count < kShortChat) {
        ++counts.short_chats;
        return;
    }
    // A chat without an id is named by its start and first prompt, as in "1700000000:Please help
    // me", so reading the same chat again gives the same key.
    const std::string id =
        c.id ? *c.id
             : std::to_string(started_at) + ":" +
                   (c.summary.first_prompt ? base::clip_words(c.summary.first_prompt->text, kFirstAskChars)
                                           : std::string());
    std::string key = chat_key(*c.vendor, id);
    if (context.already_have && context.already_have(key)) {
        ++counts.already_have;
        return;
    }
    // Counted before the limit on candidates applies, so the total shows how many more there are
    // than were kept.
    ++counts.fresh;
    if (context.keep == 0)
        return;
    auto& list = context.candidates;
    // The list runs from newest to oldest, and a chat goes in before the first one that started
    // earlier; of two with the same start, the one read first stays ahead.
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const ChatCandidate& k) { return k.started_at < started_at; });
    // With keep 3 and starts 50, 40, 30, a chat from 20 lands at position 3 and is dropped before
    // its texts are clipped. One from 45 goes in at 1, and the resize below then removes 30.
    if (static_cast<std::size_t>(at - list.begin()) >= context.keep)
        return;
    ChatCandidate candidate;
    candidate.key = std::move(key);
    auto& asks = c.summary.asks;
    // The first ask is the earliest prompt of six words or more, so a greeting does not take its
    // place. The very first prompt serves only when no longer one exists.
    if (!asks.empty()) {
        candidate.first_ask = base::clip_words(asks.front().text, kFirstAskChars);
        for (std::size_t i = 1; i < asks.size(); ++i)
            candidate.asks.push_back(base::clip_words(asks[i].text, kFirstAskChars));
    } else if (c.summary.first_prompt) {
        candidate.first_ask = base::clip_words(c.summary.first_prompt->text, kFirstAskChars);
    }
    candidate.title = c.title;
    if (c.summary.last_reply)
        candidate.last_reply = base::clip_words(c.summary.last_reply->text, kLastReplyChars);
    if (c.project) {
        auto name = context.project_names.find(*c.project);
        // A project that projects.json does not list, or lists with an empty name, leaves the
        // candidate without a project name.
        if (name != context.project_names.end() && !name->second.empty())
            candidate.project_name = name->second;
    }
    candidate.started_at = started_at;
    candidate.prompt_count = c.summary.prompt_count;
    candidate.vendor = *c.vendor;
    list.insert(at, std::move(candidate));
    if (list.size() > context.keep)
        list.resize(context.keep);
}

}  // namespace

// Returns strings and numbers as text. Any other kind is consumed and gives nothing, so the caller
// can go straight on to the next key.
std::optional<std::string> read_loose_text(JsonPull& json, std::size_t max_chars) {
    switch (json.peek()) {
    case Kind::string:
        return json.read_string(max_chars);
    case Kind::number:
        return json.read_number(max_chars);
    default:
        json.skip_value();
        return std::nullopt;
    }
}

std::optional<std::int64_t> loose_time_from_number(double value) {
    if (!std::isfinite(value) || value <= 0)
        return std::nullopt;
    // Numbers this large are taken as milliseconds: 1700000000000 becomes 1700000000. Read as
    // seconds, the threshold lies beyond the year 5000, so ordinary dates in seconds stay below
    // it.
    if (value > 100'000'000'000.0)
        value /= 1000.0;
    // Converting a double outside the range of int64 is undefined, so such values are held at the
    // maximum. As a double, this literal is exactly 2 to the power 63.
    if (value >= 9'223'372'036'854'775'807.0)
        return INT64_MAX;
    return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> loose_time_from_text(std::string_view text) {
    const std::string trimmed(base::trim_white_space(text));
    if (auto secs = base::parse_rfc3339(trimmed))
        return secs;
    if (trimmed.empty())
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(trimmed.c_str(), &end);
    // The number must take up the whole text: "1700000000" is a time and "1700000000x" is not.
    if (end != trimmed.c_str() + trimmed.size())
        return std::nullopt;
    return loose_time_from_number(value);
}

std::optional<std::int64_t> read_loose_time(JsonPull& json) {
    switch (json.peek()) {
    case Kind::string:
        return loose_time_from_text(json.read_string(kLooseTextChars));
    case Kind::number: {
        const std::string number = json.read_number();
        return loose_time_from_number(std::strtod(number.c_str(), nullptr));
    }
    default:
        json.skip_value();
        return std::nullopt;
    }
}

// Derives the key by which a chat is recognised in later imports: "chat-", the vendor and 16 hex
// digits. Changing any part of the recipe would make chats that are already stored look new.
std::string chat_key(ChatVendor vendor, std::string_view id) {
    const std::string text = std::string(vendor_key(vendor)) + ":" + std::string(id);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key = "chat-" + std::string(vendor_key(vendor)) + "-";
    // The first 8 bytes of the digest, each written as its high and then its low four bits.
    for (int i = 0; i < 8; ++i) {
        key.push_back(kHex[digest[i] >> 4]);
        key.push_back(kHex[digest[i] & 15]);
    }
    return key;
}

// Reads a list of project objects and drops those without a usable id or name. Anything in the
// list that isn't an object refuses the file.
std::vector<ExportProject> read_project_list(JsonPull& json) {
    if (json.peek() != Kind::array)
        json.expected("a list of projects");
    json.begin_array();
    std::vector<ExportProject> projects;
    while (json.next_element()) {
        if (json.peek() != Kind::object)
            json.expected("a project");
        json.begin_object();
        std::optional<std::string> id, name;
        std::string key;
        while (json.next_key(key)) {
            if (key == "uuid" || key == "id")
                id = read_loose_text(json);
            else if (key == "name")
                name = read_loose_text(json);
            else
                json.skip_value();
        }
        // Later elements are still read so their shape can refuse the file.
        if (id && name && projects.size() < kProjectLimit)
            projects.push_back(ExportProject{std::move(*id), base::clip_words(*name, kProjectNameChars)});
    }
    return projects;
}

// Reads one conversation from the list, then orders and judges it. Keys may come in any order, so
// nothing may rely on a field until the object has ended; what is known early only saves work.
void read_conversation_object(JsonPull& json, ScanContext& context) {
    if (json.peek() != Kind::object)
        json.expected("a conversation");
    json.begin_object();
    // Taken before any field is read, so judge can tell repairs in this conversation from earlier
    // ones.
    const std::uint64_t repaired_before = *context.repaired;
    Conversation c;
    bool id_taken = false;
    std::vector<std::string> first_keys;
    std::string key;
    while (json.next_key(key)) {
        if (first_keys.size() < kKeyNames)
            first_keys.emplace_back(base::first_chars(key, kKeyNameChars));
        if (key == "uuid" || key == "id" || key == "conversation_id") {
            auto id = read_loose_text(json);
            // The first id that can be read stays, even where the object also has a
            // `conversation_id` further on.
            if (!id_taken && id) {
                c.id = std::move(id);
                id_taken = true;
            }
        } else if (key == "name" || key == "title") {
            c.title = read_loose_text(json);
        } else if (key == "created_at" || key == "create_time") {
            c.created = read_loose_time(json);
            // Once the date rules the chat out, a message list that follows is skipped unread. If
            // the list came first, judge still turns the chat away by the same flag.
            if (c.created && outside_window(context.filter, *c.created))
                c.skipped = true;
        } else if (key == "project" || key == "project_uuid") {
            context.projects_linked = true;
            c.project = key == "project" ? read_project_ref(json) : read_loose_text(json);
            check_project(c, context.filter);
        } else if (key == "current_node") {
            c.current_node = read_loose_text(json);
        } else if (key == "chat_messages" || key == "mapping") {
            // The name of the key alone decides the app, whatever kind of value follows it.
            c.vendor = key == "chat_messages" ? ChatVendor::claude : ChatVendor::chatgpt;
            if (!context.vendor)
                context.vendor = c.vendor;
            const Kind kind = json.peek();
            if (kind != Kind::array && kind != Kind::object && kind != Kind::null)
                json.expected("a list of messages");
            // A null list is a chat without messages, which is no error. Quick looks and skipped
            // chats pass over the messages too, which spares building their texts.
            if (kind == Kind::null || context.look_only || c.skipped)
                json.skip_value();
            else
                read_messages(json, c);
        } else {
            json.skip_value();
        }
    }
    // Only an element read to its end names the keys an unreadable export is explained by.
    context.first_keys = std::move(first_keys);
    // Has to come before judge, which relies on the prompts and times that this step adds to the
    // summary.
    read_mapping_order(c);
    judge(c, context, repaired_before);
}

}  // namespace kivo::ingestion
