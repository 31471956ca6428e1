#pragma once
// Captures the store refused, kept sealed in a second place while Kivo ends, and put into the store
// at the next start. When the program must end (the system ends it, or the member chose to quit
// anyway) and the store will not take a recording (a full disk, its lock held by another program,
// a damaged file), the recording is sealed under the store's own device key and written to the
// first of a few folders that takes it; the folders lie apart (the data folder, the state folder,
// the cache folder, the runtime folder), so that one that refuses does not stop the others.
//
// One file per capture, "<sha-256 of the capture id>.kept" (the id comes from the page, so it never
// names the file itself), written through a temporary sibling and a rename, 0600 in 0700 folders:
//   {"client_capture_uuid": ..., "kept_at": ISO 8601 UTC, "nonce": base64, "ciphertext": base64}
// Writing a capture again replaces its file: the newest version is the one kept.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/transcription/store.h"

namespace kivo::transcription {

using KeptCopyFolders = std::vector<std::filesystem::path>;

// Seals `payload` and writes it into the first folder that takes it; answers that folder, or one
// sentence naming why none did.
std::expected<std::filesystem::path, std::string> keep_copy_aside(const CaptureStore& store,
                                                                 const KeptCopyFolders& folders,
                                                                 std::string_view uuid,
                                                                 std::string_view payload,
                                                                 std::string_view kept_at);

// Deletes the kept copies of `uuid`: a newer version reached the store, or the capture is safe.
void forget_kept_copy(const KeptCopyFolders& folders, std::string_view uuid);

struct AdoptedCopies {
    int stored = 0;  // put into the store (or outdated by a fuller row there), files deleted
    int left = 0;    // still kept: the store refused them, or they do not open under this key
};

// At start-up: puts every kept copy into the store and deletes its file once the store holds it. A
// copy the store already holds more of (its row has more lines, a longer duration or longer notes)
// is not written over that row. A file that does not open is left where it is and logged, never
// deleted.
AdoptedCopies adopt_kept_copies(CaptureStore& store, const KeptCopyFolders& folders,
                                const StoreLog& log);

// Whether capture record `a` holds at least as much as `b`: compared by transcript lines, then
// duration, then the length of the typed notes. Records that are not JSON objects hold nothing.
bool holds_at_least_as_much(std::string_view a, std::string_view b);

}  // namespace kivo::transcription
