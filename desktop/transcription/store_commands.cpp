/*
 * Connects the front end's command names to the capture store and to the transcript file. A body
 * first reads its text arguments and answers a missing or wrong one with its error, then calls the
 * store, and turns the store's result into JSON: null, a bool, a text or an array of rows. Held
 * copies take precedence over stored rows: a listing overlays them on the rows, a load asks for
 * them first, and a discard drops them too. The hooks of HeldCaptures may be empty, so each is
 * tested before it is called.
 */
#include "desktop/transcription/store_commands.h"

#include <openssl/sha.h>

#include <algorithm>

#include <fmt/format.h>

#include "desktop/transcription/transcript_file.h"

namespace kivo::transcription {
namespace {

using commands::CommandArgs;
using commands::CommandContext;
using commands::CommandResult;

// Starts from an explicit array so that an empty listing is answered as [] and not as null. The
// ordered type keeps the keys in the order written here.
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
    // The body keeps its own copy of the action, so whatever the action captures by reference must
    // outlive the command table.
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

// An id of the store's form for a held capture the store has no row of.
std::string held_row_id(std::string_view uuid) {
    // The first 16 of the digest's 32 bytes, at two digits each, give the 32 characters of a store
    // id. The id depends on the uuid alone, so repeated listings give a held copy the same id.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(uuid.data()), uuid.size(), digest);
    std::string id;
    for (std::size_t i = 0; i < 16; ++i)
        fmt::format_to(std::back_inserter(id), "{:02x}", digest[i]);
    return id;
}

// The store's pending rows with each held copy in place of its id's row, or after them. A store
// that cannot list (damaged, or without its key) does not hide the held copies: they are listed
// alone, and the store's error is the answer only when there is nothing else to offer.
std::expected<std::vector<PendingCapture>, std::string> with_held(
    std::expected<std::vector<PendingCapture>, std::string> rows, const HeldCaptures& held) {
    if (!held.list)
        return rows;
    auto copies = held.list();
    if (!rows) {
        // A delivered copy can merely remove a row, so it does not count as something to offer:
        // with one delivered copy and nothing else, the store's error remains the answer.
        bool any = std::any_of(copies.begin(), copies.end(),
                               [](const HeldCapture& copy) { return !copy.delivered; });
        if (!any)
            return rows;
        // Replaces the error with an empty list, since the loop below dereferences rows.
        rows = std::vector<PendingCapture>{};
    }
    // The row is looked up afresh for each copy, because erasing or appending invalidates earlier
    // iterators.
    for (auto& copy : copies) {
        auto row = std::find_if(rows->begin(), rows->end(), [&](const PendingCapture& each) {
            return each.client_capture_uuid == copy.uuid;
        });
        if (copy.delivered) {
            if (row != rows->end())
                rows->erase(row);
        } else if (row != rows->end()) {
            // The row keeps its store id and creation time, so its place in the listing does not
            // change.
            row->payload = std::move(copy.payload);
        } else {
            rows->push_back(
                {held_row_id(copy.uuid), copy.uuid, copy.since_ms, std::move(copy.payload)});
        }
    }
    // Appended copies are placed by the time they were held: rows at 10 and 30 with a copy held at
    // 20 come out as 10, 20, 30. Equal times keep the order they had, stored rows before appended
    // copies.
    std::stable_sort(rows->begin(), rows->end(),
                     [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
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
                       // A store that refuses is answered as false and not as an error, so the
                       // caller has to look at the value.
                       return store.store_capture(*uuid, *payload);
                   });
    table.set_body("load_capture",
                   with_uuid([&store, held](const std::string& uuid) -> CommandResult {
                       // The held copy is asked for first because the store may still have an
                       // older row of the same id, which would otherwise be sent.
                       if (held.hand_over)
                           if (auto copy = held.hand_over(uuid)) {
                               if (copy->delivered)
                                   return nullptr;  // nothing is left to send
                               return std::move(copy->payload);
                           }
                       auto payload = store.load_capture(uuid);
                       if (!payload)
                           return std::unexpected(payload.error());
                       // The outer level is the store's failure, the inner one the absence of a
                       // capture, which is answered as null.
                       if (!*payload)
                           return nullptr;
                       return std::move(**payload);
                   }));
    table.set_body("pending_captures", [&store, held](const CommandArgs&, CommandContext&) {
        // Runs before the rows are read, so that a copy the store takes now already shows up among
        // them.
        if (held.try_store)
            held.try_store();
        return listing(with_held(store.pending_captures(), held));
    });
    table.set_body("failed_captures", [&store](const CommandArgs&, CommandContext&) {
        return listing(store.failed_captures());
    });
    table.set_body("discard_capture", with_uuid([&store, held](const std::string& uuid) {
                       // Dropping the store's row alone would leave the held copy to be listed
                       // again by pending_captures.
                       if (held.discard)
                           held.discard(uuid);
                       return null_or_error(store.discard_capture(uuid));
                   }));
    table.set_body("mark_capture_uploaded",
                   with_uuid([&store](const std::string& uuid) -> CommandResult {
                       // The store reports no outcome here, so the answer is null whether or not
                       // there was a row to mark.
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
