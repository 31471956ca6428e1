#include "desktop/transcription/store_commands.h"

#include <algorithm>

#include "desktop/transcription/transcript_file.h"

namespace kivo::transcription {
namespace {

using commands::CommandArgs;
using commands::CommandContext;
using commands::CommandResult;

nlohmann::ordered_json to_json(const std::vector<PendingCapture>& captures) {
    auto rows = nlohmann::ordered_json::array();
    for (const auto& capture : captures)
        rows.push_back({{"id", capture.id},
                        {"client_capture_uuid", capture.client_capture_uuid},
                        {"created_at", capture.created_at},
                        {"payload", capture.payload}});
    return rows;
}

// A body that takes one `uuid` and runs `action` with it.
template <typename Action>
commands::CommandBody with_uuid(Action action) {
    return [action](const CommandArgs& args, CommandContext&) -> CommandResult {
        auto uuid = args.text("uuid");
        if (!uuid)
            return std::unexpected(uuid.error());
        return action(*uuid);
    };
}

CommandResult null_or_error(const std::expected<void, std::string>& done) {
    if (!done)
        return std::unexpected(done.error());
    return nullptr;
}

CommandResult listing(const std::expected<std::vector<PendingCapture>, std::string>& captures) {
    if (!captures)
        return std::unexpected(captures.error());
    return to_json(*captures);
}

// The store's pending rows without those of held captures.
std::expected<std::vector<PendingCapture>, std::string> without_held(
    std::expected<std::vector<PendingCapture>, std::string> rows, const HeldCaptures& held) {
    if (rows && held.holds)
        std::erase_if(*rows, [&](const PendingCapture& row) { return held.holds(row.client_capture_uuid); });
    return rows;
}

}  // namespace

void register_capture_store_commands(commands::CommandTable& table, CaptureStore& store,
                                     platform::UrlOpener& opener, DownloadsFolder downloads,
                                     HeldCaptures held) {
    table.set_body("store_capture",
                   [&store](const CommandArgs& args, CommandContext&) -> CommandResult {
                       auto uuid = args.text("uuid");
                       if (!uuid)
                           return std::unexpected(uuid.error());
                       auto payload = args.text("payload");
                       if (!payload)
                           return std::unexpected(payload.error());
                       return store.store_capture(*uuid, *payload);
                   });
    table.set_body("load_capture",
                   with_uuid([&store, held](const std::string& uuid) -> CommandResult {
                       if (held.hand_over)
                           if (auto newer = held.hand_over(uuid))
                               return std::move(*newer);
                       auto payload = store.load_capture(uuid);
                       if (!payload)
                           return std::unexpected(payload.error());
                       if (!*payload)
                           return nullptr;
                       return std::move(**payload);
                   }));
    table.set_body("pending_captures", [&store, held](const CommandArgs&, CommandContext&) {
        return listing(without_held(store.pending_captures(), held));
    });
    table.set_body("failed_captures", [&store](const CommandArgs&, CommandContext&) {
        return listing(store.failed_captures());
    });
    table.set_body("discard_capture", with_uuid([&store](const std::string& uuid) {
                       return null_or_error(store.discard_capture(uuid));
                   }));
    table.set_body("mark_capture_uploaded",
                   with_uuid([&store](const std::string& uuid) -> CommandResult {
                       store.mark_capture_uploaded(uuid);
                       return nullptr;
                   }));
    table.set_body("mark_capture_failed", with_uuid([&store](const std::string& uuid) {
                       return null_or_error(store.mark_capture_failed(uuid));
                   }));
    table.set_body("save_transcript",
                   [&opener, downloads = std::move(downloads)](const CommandArgs& args,
                                                               CommandContext&) -> CommandResult {
                       auto filename = args.text("filename");
                       if (!filename)
                           return std::unexpected(filename.error());
                       auto text = args.text("text");
                       if (!text)
                           return std::unexpected(text.error());
                       auto path = save_transcript(*filename, *text, downloads(), opener);
                       if (!path)
                           return std::unexpected(path.error());
                       return *path;
                   });
}

}  // namespace kivo::transcription
