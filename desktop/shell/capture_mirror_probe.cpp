// The backend's end of the page's capture mirror, in a process of its own, for the page tests that
// hold the page's messages against the record the backend would store from them. One JSON text a
// line on standard input, one answer a line on standard output:
//   {"args": keep_capture_draft's arguments} -> {"ok": true} or {"error": the command's refusal}
//   {"store": ended_at (ISO 8601 UTC)}       -> {"records": {capture id: the record stored now}}
// The arguments go through the command's own body, as the bridge hands them over (a lone UTF-16
// surrogate read as U+FFFD); a store completes every draft kept, as a page loss would.

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/shell/unsaved_capture.h"
#include "platform/bridge_message.h"

namespace {

using nlohmann::json;

struct Bodies final : kivo::commands::CommandTable {
    void set_body(std::string_view name, kivo::commands::CommandBody body) override {
        bodies[std::string(name)] = std::move(body);
    }
    std::map<std::string, kivo::commands::CommandBody> bodies;
};

// Written in the order it holds: a stored record keeps its fields in the order they were stored.
template <typename Json = json>
void answer(const Json& value) {
    std::cout << value.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

}  // namespace

int main() {
    using namespace kivo;
    std::atomic<bool> held{false};
    shell::UnsavedCapture unsaved(held);
    std::string ended_at;
    std::map<std::string, std::string> stored;
    shell::UnsavedCaptureHooks hooks;
    hooks.store = [&stored](std::string_view uuid,
                            std::string_view payload) -> std::expected<void, transcription::StoreFault> {
        stored[std::string(uuid)] = payload;
        return {};
    };
    hooks.now_utc = [&ended_at] { return ended_at; };
    hooks.log_line = [](std::string_view line) { std::cerr << line << '\n'; };
    unsaved.set_hooks(std::move(hooks));
    Bodies table;
    shell::register_unsaved_capture_commands(table, unsaved);
    const auto& keep = table.bodies.at("keep_capture_draft");

    std::string line;
    while (std::getline(std::cin, line)) {
        auto request = json::parse(platform::replace_lone_surrogates(line), nullptr, false);
        if (request.contains("args")) {
            commands::CommandArgs args("keep_capture_draft", request["args"]);
            commands::CommandContext context{"main"};
            auto kept = keep(args, context);
            answer(kept ? json{{"ok", true}} : json{{"error", kept.error()}});
        } else if (request.contains("store") && request["store"].is_string()) {
            ended_at = request["store"].get<std::string>();
            stored.clear();
            unsaved.store_copy();
            nlohmann::ordered_json records = nlohmann::ordered_json::object();
            for (const auto& [uuid, payload] : stored)
                records[uuid] = nlohmann::ordered_json::parse(payload);
            answer(nlohmann::ordered_json{{"records", records}});
        } else {
            answer({{"error", "not a request of this probe"}});
        }
    }
    return 0;
}
