#pragma once
// Chat exports in the two apps' real layouts, generated for tests: Claude's archive with
// conversations.json (a `chat_messages` list per chat), projects.json and users.json; ChatGPT's
// with conversations.json (a `mapping` tree per chat with `current_node`), chat.html and
// user.json.

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/ingestion/zip_test_support.h"

namespace kivo::ingestion::testing {

using nlohmann::json;

// Letters that deflate to about three quarters of their size: a chat padded with enough of them
// makes the reader report its progress without passing its unpacking ratio.
inline std::string noise(std::size_t size) {
    std::mt19937 random(7);
    std::string out(size, 'a');
    for (char& c : out)
        c = static_cast<char>('a' + random() % 26);
    return out;
}

inline std::string ask(int n) {
    return "Please help me tidy the billing export code, step " + std::to_string(n);
}

// A Claude chat with `prompts` messages from the member, each answered.
inline json claude_chat(const std::string& uuid, const std::string& created, int prompts,
                        std::optional<std::string> project = std::nullopt) {
    json messages = json::array();
    for (int i = 0; i < prompts; ++i) {
        messages.push_back({{"uuid", uuid + "-h" + std::to_string(i)},
                            {"sender", "human"},
                            {"text", ask(i)},
                            {"created_at", created}});
        messages.push_back({{"uuid", uuid + "-a" + std::to_string(i)},
                            {"sender", "assistant"},
                            {"content", json::array({{{"type", "text"}, {"text", "Done " + std::to_string(i)}}})},
                            {"created_at", created}});
    }
    json chat = {{"uuid", uuid}, {"name", "Chat " + uuid}, {"created_at", created},
                 {"updated_at", created}, {"chat_messages", messages}};
    if (project)
        chat["project_uuid"] = *project;
    return chat;
}

// A ChatGPT chat: a root, then `prompts` member/assistant pairs on the branch that ends at
// `current_node`, and one abandoned side branch off the first answer.
inline json chatgpt_chat(const std::string& id, double create_time, int prompts) {
    json mapping = json::object();
    mapping["root"] = {{"id", "root"}, {"message", nullptr}, {"parent", nullptr},
                       {"children", json::array()}};
    std::string parent = "root";
    for (int i = 0; i < prompts; ++i) {
        const std::string user = "u" + std::to_string(i), bot = "b" + std::to_string(i);
        mapping[user] = {{"id", user},
                         {"parent", parent},
                         {"message",
                          {{"author", {{"role", "user"}}},
                           {"create_time", create_time + i},
                           {"content", {{"content_type", "text"}, {"parts", json::array({ask(i)})}}}}}};
        mapping[bot] = {{"id", bot},
                        {"parent", user},
                        {"message",
                         {{"author", {{"role", "assistant"}}},
                          {"create_time", create_time + i},
                          {"content", {{"content_type", "text"}, {"parts", json::array({"Answer " + std::to_string(i)})}}}}}};
        parent = bot;
    }
    mapping["side"] = {{"id", "side"},
                       {"parent", "b0"},
                       {"message",
                        {{"author", {{"role", "user"}}},
                         {"create_time", create_time},
                         {"content", {{"content_type", "text"}, {"parts", json::array({"An abandoned question I asked then edited away"})}}}}}};
    return {{"title", "GPT " + id}, {"create_time", create_time}, {"update_time", create_time},
            {"mapping", mapping}, {"current_node", parent}, {"conversation_id", id}, {"id", id}};
}

inline void write_claude_export(const std::filesystem::path& path, const json& chats,
                                const json& projects = json::array()) {
    write_zip(path, {ZipMember{.name = "conversations.json", .data = chats.dump()},
                     ZipMember{.name = "projects.json", .data = projects.dump()},
                     ZipMember{.name = "users.json", .data = R"([{"uuid":"u1"}])"}});
}

inline void write_chatgpt_export(const std::filesystem::path& path, const json& chats) {
    write_zip(path, {ZipMember{.name = "conversations.json", .data = chats.dump()},
                     ZipMember{.name = "chat.html", .data = "<html></html>"},
                     ZipMember{.name = "user.json", .data = R"({"id":"user-1"})"}});
}

}  // namespace kivo::ingestion::testing
