/*
 * Seals a capture's payload and writes it as a JSON file to the first place that takes it: the
 * lasting folders in order, then disk space set aside earlier in the first folder, then the other
 * folders. keep, mark_delivered, forget and reserve do their disk work through in_folder, which
 * runs it on a detached thread and stops waiting after a time limit, so a hung disk delays the
 * caller by a bounded time per call. A write to a lasting folder is followed by removing the same
 * file name elsewhere and refilling the reserve. find reads the folders directly on the caller's
 * thread, completes renames that never happened and returns one copy per uuid.
 */
#include "desktop/transcription/kept_copies.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/durable_file.h"
#include "base/files.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;

// A name ending in ".kept.tmp" does not end in ".kept", so find can tell finished files from
// unfinished ones by the suffix alone.
constexpr std::string_view kSuffix = ".kept";
constexpr std::string_view kTempSuffix = ".kept.tmp";
constexpr std::string_view kReserveSuffix = ".reserve";
// A kept capture is a whole transcript with typed notes; anything larger is not one of ours.
constexpr std::size_t kLargestKeptFile = std::size_t{1} << 30;
constexpr std::uint64_t kMiB = 1024 * 1024;

// The same uuid gives the same name in every folder, which is what lets a newer write replace an
// older one and lets remove_other_files find the copies elsewhere.
std::string file_name(std::string_view uuid) {
    return capture_file_stem(uuid) + std::string(kSuffix);
}

// Indexes run from 1 to kReserveFiles, so the first file is "room-1.reserve". The name says
// nothing about a capture; find learns the uuid from the content.
std::string reserve_name(int index) {
    return fmt::format("room-{}{}", index, kReserveSuffix);
}

std::string to_base64(std::span<const unsigned char> bytes) {
    // Every started group of 3 bytes takes 4 characters: 12 bytes give 16, 13 bytes give 20.
    // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(std::max(written, 0)));
    return text;
}

// Takes padded base64 only, hence the multiple of 4. For 16 bytes the text is 24 characters ending
// in "==": decoding reports 18 bytes, and taking off the 2 padding characters leaves 16.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<unsigned char> bytes(3 * (text.size() / 4));
    int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (written < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts the padding as decoded zero bytes.
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it)
        ++padding;
    bytes.resize(static_cast<std::size_t>(written) - padding);
    return bytes;
}

// A parsed file in one of two forms: a sealed copy, or a marker that the capture was delivered, in
// which case `sealed` is left empty and must not be opened.
struct KeptFile {
    std::string uuid;
    SealedPayload sealed;
    bool delivered = false;
};

// Checks the form of the file only; whether the sealed bytes are genuine shows when the seal opens
// them. Errors are phrases that the caller puts after the file's name.
std::expected<KeptFile, std::string> read_kept_file(const fs::path& file) {
    auto text = base::read_small_file(file, kLargestKeptFile);
    if (!text)
        return std::unexpected(std::string("it could not be read"));
    // With exceptions turned off, text that is not JSON yields a discarded value, which is not an
    // object and so fails the next test. A reserve file that was never used, being all zero bytes,
    // ends here too.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object())
        return std::unexpected(std::string("it is not a kept capture"));
    auto uuid = json.find("client_capture_uuid");
    // Must come before the nonce and ciphertext are required, because a marker written by
    // mark_delivered has neither. Only the JSON value true counts; with false the file is read as
    // a sealed copy.
    if (auto delivered = json.find("delivered");
        delivered != json.end() && *delivered == true && uuid != json.end() && uuid->is_string())
        return KeptFile{uuid->get<std::string>(), {}, true};
    auto nonce = json.find("nonce");
    auto ciphertext = json.find("ciphertext");
    if (uuid == json.end() || !uuid->is_string() || nonce == json.end() || !nonce->is_string() ||
        ciphertext == json.end() || !ciphertext->is_string())
        return std::unexpected(std::string("it is not a kept capture"));
    auto nonce_bytes = from_base64(nonce->get_ref<const std::string&>());
    auto sealed_bytes = from_base64(ciphertext->get_ref<const std::string&>());
    // The size is checked before the copy below, which writes into the fixed nonce array and would
    // run past its end with a longer one.
    if (!nonce_bytes || nonce_bytes->size() != kNonceSize || !sealed_bytes)
        return std::unexpected(std::string("its sealed bytes are damaged"));
    KeptFile copy{uuid->get<std::string>(), {}};
    std::copy(nonce_bytes->begin(), nonce_bytes->end(), copy.sealed.nonce.begin());
    copy.sealed.ciphertext = std::move(*sealed_bytes);
    return copy;
}

// Writes all of `text` at the start of `fd`, then cuts the file after it (which only frees
// blocks) and flushes it.
std::expected<void, std::string> overwrite(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes makes no progress and sets no errno, so it is reported as EIO
        // instead of looping forever.
        if (n <= 0)
            return std::unexpected(base::system_error_text(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0 || ::fdatasync(fd) != 0)
        return std::unexpected(base::system_error_text(errno));
    return {};
}

}  // namespace

// The 64 hex digits of the SHA-256 of the uuid. Whatever characters the uuid holds, the result has
// no slash or dot and a fixed length, so it cannot name a path outside the folder.
std::string capture_file_stem(std::string_view uuid) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(uuid.data()), uuid.size(), digest);
    std::string name;
    for (unsigned char byte : digest)
        fmt::format_to(std::back_inserter(name), "{:02x}", byte);
    return name;
}

// An estimate for sizing the reserve from a payload's size. For 1000 bytes: 1016 with the tag, 339
// groups of 3, 1356 characters, and 1868 with the allowance for the other fields.
std::uint64_t kept_file_size(std::uint64_t payload_bytes) {
    // Base64 of the sealed bytes (the payload and its 16-byte tag), and the other fields.
    return 4 * ((payload_bytes + kTagSize + 2) / 3) + 512;
}

KeptCopies::KeptCopies(std::optional<CaptureSeal> seal, KeptCopyFolders folders, StoreLog log,
                       FolderCalls calls)
    : seal_(std::move(seal)),
      folders_(std::move(folders)),
      log_(std::move(log)),
      calls_(std::move(calls)) {
    // busy_ runs parallel to folders_, one flag per folder. The flags are shared because a
    // detached thread may still have to clear one after this object is gone.
    for (std::size_t at = 0; at < folders_.size(); ++at)
        busy_.push_back(std::make_shared<std::atomic<bool>>(false));
}

// Runs `call` on its own thread and waits for it up to calls_.time. A timeout does not cancel the
// call: it may still succeed later, and until it ends the folder refuses further calls at once, so
// stuck threads do not pile up. Since it can outlive both caller and object, `call` must own what
// it uses and capture neither `this` nor views.
std::expected<void, std::string> KeptCopies::in_folder(
    std::size_t at, std::function<std::expected<void, std::string>()> call) {
    const fs::path& folder = folders_[at].path;
    std::shared_ptr<std::atomic<bool>> busy = busy_[at];
    if (busy->load())
        return std::unexpected(folder.string() + ": an earlier write there has not finished");
    struct Call {
        std::promise<void> done;
        std::expected<void, std::string> result;
    };
    // Shared by the caller and the thread, so whichever finishes last frees it and a late result
    // still has somewhere to go.
    auto state = std::make_shared<Call>();
    std::shared_future<void> finished = state->done.get_future().share();
    busy->store(true);
    try {
        // Holds nothing of this object: it may outlive it.
        std::thread([state, busy, call = std::move(call), entering = calls_.entering, folder] {
            if (entering)
                entering(folder);
            // An exception leaving a thread's function would end the whole process, so it becomes
            // an ordinary error for this folder.
            try {
                state->result = call();
            } catch (const std::exception& e) {
                state->result = std::unexpected(folder.string() + ": " + e.what());
            }
            // Cleared before the caller is woken: keep goes straight on to refill_reserve on the
            // same folder, and in the other order that call could still find the folder busy.
            busy->store(false);
            state->done.set_value();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread exists to clear the flag, and leaving it set would shut this folder out for
        // good.
        busy->store(false);
        return std::unexpected(folder.string() + ": no thread to write with (" + e.what() + ")");
    }
    bool in_time = calls_.wait ? calls_.wait(folder, finished, calls_.time)
                               : finished.wait_for(calls_.time) == std::future_status::ready;
    if (!in_time)
        return std::unexpected(fmt::format("{}: the write did not finish within {} ms",
                                           folder.string(), calls_.time.count()));
    // Read only once the promise is set; before that the thread may still be writing it, which is
    // why the timeout path above builds its own error.
    return state->result;
}

// Tries places from most to least durable and reports which one took the copy. Older copies are
// removed only after the new one is written, so a failure at any step leaves them in place. The
// error lists the reason of each place that refused.
std::expected<KeptPlace, std::string> KeptCopies::keep(std::string_view uuid,
                                                       std::string_view payload,
                                                       std::string_view kept_at) {
    if (!seal_)
        return std::unexpected(std::string("there is no key to seal it with"));
    auto sealed = seal_->seal(payload);
    if (!sealed)
        return std::unexpected("it could not be sealed (" + sealed.error() + ")");
    nlohmann::ordered_json body{{"client_capture_uuid", std::string(uuid)},
                                {"kept_at", std::string(kept_at)},
                                {"nonce", to_base64(sealed->nonce)},
                                {"ciphertext", to_base64(sealed->ciphertext)}};
    // dump throws on a string that is not valid UTF-8, so the uuid and kept_at must be valid; the
    // two base64 fields are plain ASCII.
    std::string text = body.dump();
    std::string name = file_name(uuid);
    std::vector<std::string> refusals;
    if (auto in = write_first(name, text, true, refusals)) {
        remove_other_files(name, *in);
        refill_reserve();
        return KeptPlace{*in, true};
    }
    if (auto in = write_into_reserve(name, text)) {
        remove_other_files(name, *in);
        refill_reserve();
        // The third value marks a copy that went into the reserve. The rename used up one reserve
        // file, and the refill just above tries to make it again.
        return KeptPlace{*in, true, true};
    } else if (!in.error().empty()) {
        // An empty error means that there is no reserve to speak of because the first folder is
        // not a lasting one, so it is not listed as a refusal.
        refusals.push_back(in.error());
    }
    // An older version in a lasting folder stays beside this one: it outlives a logout, and the
    // next start takes whichever holds more.
    if (auto in = write_first(name, text, false, refusals))
        return KeptPlace{*in, false};
    if (refusals.empty())
        return std::unexpected(std::string("there is no folder to keep it in"));
    std::string why = "no folder took it";
    for (const auto& refusal : refusals)
        why += "; " + refusal;
    return std::unexpected(why);
}

// Goes through the folders with the given `lasting` value in order and stops at the first success,
// adding one line to `refusals` for each failure. None with no new refusals means that no such
// folder exists. A folder passed over for being slow may still receive the file later, and find
// then chooses between the copies.
std::optional<fs::path> KeptCopies::write_first(const std::string& name, std::string_view text,
                                                bool lasting, std::vector<std::string>& refusals) {
    // The text is copied once and shared by the calls, because one that timed out goes on reading
    // it after this function has returned.
    auto shared = std::make_shared<const std::string>(text);
    for (std::size_t at = 0; at < folders_.size(); ++at) {
        const KeptCopyFolder& folder = folders_[at];
        if (folder.lasting != lasting)
            continue;
        auto written =
            in_folder(at, [dir = folder.path, name, shared]() -> std::expected<void, std::string> {
                if (auto made = base::ensure_plain_dir(dir); !made)
                    return std::unexpected(dir.string() + ": " + made.error().message);
                if (auto done = base::write_atomic(dir / name, *shared); !done)
                    return std::unexpected(dir.string() + ": " + done.error().message);
                return {};
            });
        if (written)
            return folder.path;
        refusals.push_back(written.error());
    }
    return std::nullopt;
}

// Writes a small marker under the capture's own file name, replacing the sealed copy in that
// folder. Should a copy survive in another folder, find lets the marker overrule it. Only lasting
// folders are tried, and no key is needed because nothing is sealed. False means that no marker is
// known to have been written.
bool KeptCopies::mark_delivered(std::string_view uuid, std::string_view kept_at) {
    std::string name = file_name(uuid);
    std::string text = nlohmann::ordered_json{
        {"client_capture_uuid", std::string(uuid)},
        {"kept_at", std::string(kept_at)},
        {"delivered",
         true}}.dump();
    std::vector<std::string> refusals;
    auto in = write_first(name, text, true, refusals);
    if (!in)
        return false;
    remove_other_files(name, *in);
    refill_reserve();
    return true;
}

// Works on a full disk because it overwrites blocks that reserve already allocated and then
// renames the file, instead of creating a new one. If the run ends between the two steps, the
// whole copy lies under the reserve name, where find picks it up.
std::expected<fs::path, std::string> KeptCopies::write_into_reserve(const std::string& name,
                                                                    std::string_view text) {
    if (folders_.empty() || !folders_.front().lasting)
        return std::unexpected(std::string());
    const fs::path folder = folders_.front().path;
    auto written = in_folder(
        0,
        [folder, name,
         text = std::make_shared<const std::string>(text)]() -> std::expected<void, std::string> {
            // Tells a reserve that was never made from one whose files are all too small, for the
            // error at the end.
            bool any = false;
            for (int index = 1; index <= kReserveFiles; ++index) {
                fs::path room = folder / reserve_name(index);
                auto opened = base::open_regular_file(room, O_WRONLY);
                if (!opened)
                    continue;
                any = true;
                int fd = *opened;
                struct stat info {};
                // A file shorter than the text would have to grow, which needs the very disk space
                // that may be lacking, so the next one is tried.
                if (::fstat(fd, &info) != 0 ||
                    static_cast<std::uint64_t>(info.st_size) < text->size()) {
                    ::close(fd);
                    continue;
                }
                auto done = overwrite(fd, *text);
                ::close(fd);
                if (!done)
                    return std::unexpected(room.string() + ": " + done.error());
                if (::rename(room.c_str(), (folder / name).c_str()) != 0)
                    return std::unexpected(room.string() + ": " + base::system_error_text(errno));
                (void)base::sync_folder(folder);
                return {};
            }
            return std::unexpected(any ? folder.string() + ": the room kept in advance is too small"
                                       : folder.string() + ": no room was kept in advance");
        });
    if (!written)
        return std::unexpected(written.error());
    return folder;
}

// Best effort: results are ignored, and a folder that is busy or slow may keep its old file.
// Callers pass the folder that holds the new copy, and only after that copy is written.
void KeptCopies::remove_other_files(const std::string& name, const fs::path& kept_in) {
    for (std::size_t at = 0; at < folders_.size(); ++at)
        if (folders_[at].path != kept_in)
            (void)in_folder(
                at, [file = folders_[at].path / name]() -> std::expected<void, std::string> {
                    (void)base::remove_file_quiet(file);
                    return {};
                });
}

void KeptCopies::forget(std::string_view uuid) {
    // An empty path matches none of the named folders, so the file is removed from each of them.
    remove_other_files(file_name(uuid), fs::path());
    refill_reserve();
}

// Does nothing until reserve has been given a size, and nothing again after reserve(0). The stored
// size is already in whole MiB, so passing it back leaves it unchanged.
void KeptCopies::refill_reserve() {
    if (reserve_bytes_ > 0)
        reserve(reserve_bytes_);
}

// Keeps kReserveFiles files of real disk space in the first folder, if that is a lasting one; zero
// gives the space back. Failure is only logged, since keep can still write the ordinary way.
void KeptCopies::reserve(std::uint64_t bytes) {
    if (folders_.empty() || !folders_.front().lasting)
        return;
    const fs::path folder = folders_.front().path;
    if (bytes == 0) {
        reserve_bytes_ = 0;
        (void)in_folder(0, [folder]() -> std::expected<void, std::string> {
            for (int index = 1; index <= kReserveFiles; ++index)
                (void)base::remove_file_quiet(folder / reserve_name(index));
            return {};
        });
        return;
    }
    // Rounds up to whole MiB and never shrinks: 1,500,000 bytes become 2 MiB, and a later request
    // for 100 bytes leaves it at 2 MiB. It is set before the attempt, so a failed one is repeated
    // by the next refill.
    reserve_bytes_ = std::max(reserve_bytes_, (bytes + kMiB - 1) / kMiB * kMiB);
    auto made = in_folder(0, [folder, size = reserve_bytes_]() -> std::expected<void, std::string> {
        if (auto made = base::ensure_plain_dir(folder); !made)
            return std::unexpected(folder.string() + ": " + made.error().message);
        std::string missing;
        auto refused = [&](const fs::path& room, const std::string& why) {
            missing += (missing.empty() ? "" : "; ") + room.string() + ": " + why;
        };
        for (int index = 1; index <= kReserveFiles; ++index) {
            fs::path room = folder / reserve_name(index);
            auto opened = base::open_regular_file(room, O_WRONLY | O_CREAT);
            if (!opened) {
                refused(room, opened.error().message);
                continue;
            }
            int fd = *opened;
            struct stat info {};
            // A file that is already large enough is left alone, so a repeated call costs little
            // and only replaces what was used or enlarges what is too small.
            if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) < size) {
                // posix_fallocate allocates the blocks, where ftruncate could leave a hole that
                // fails when written to. It returns the error number instead of setting errno.
                if (int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); error != 0) {
                    // No room for all of it: what was taken goes back, so the disk is not fuller
                    // for nothing; a file that held nothing goes.
                    (void)::ftruncate(fd, info.st_size);
                    if (info.st_size == 0)
                        (void)base::remove_file_quiet(room);
                    refused(room, base::system_error_text(error));
                }
            }
            ::close(fd);
        }
        if (!missing.empty())
            return std::unexpected(missing);
        return {};
    });
    if (made) {
        // Forgetting the last failure lets the same one be logged again if it returns after a time
        // when the reserve could be made.
        reserve_failure_.clear();
        return;
    }
    // Said once for as long as it fails the same way: every kept file asks for the reserve again.
    if (made.error() == reserve_failure_)
        return;
    reserve_failure_ = made.error();
    if (log_)
        log_(
            fmt::format("[capture] no room could be kept in advance for a recording's sealed copy "
                        "({} MiB in each of {} files in {}): {}",
                        reserve_bytes_ / kMiB, kReserveFiles, folder.string(), made.error()));
}

// Lists the reserve files that exist now, whatever their size. A symbolic link is not followed and
// does not count.
std::vector<fs::path> KeptCopies::reserve_files() const {
    std::vector<fs::path> files;
    if (folders_.empty())
        return files;
    std::error_code ec;
    for (int index = 1; index <= kReserveFiles; ++index) {
        fs::path room = folders_.front().path / reserve_name(index);
        if (fs::is_regular_file(fs::symlink_status(room, ec)))
            files.push_back(room);
    }
    return files;
}

// Returns at most one copy per uuid, in uuid order, with delivered ones included. It deletes or
// renames the reserve and temporary files it meets, so no write may be under way in these folders,
// and the reserve has to be made again afterwards. Unlike log_, `log` is called without a test and
// must be set.
std::vector<FoundCopy> KeptCopies::find(const StoreLog& log) {
    std::map<std::string, FoundCopy> found;
    // Settles duplicates of one uuid across folders. A delivered marker beats any payload and is
    // never replaced; otherwise the later copy wins only if the earlier one does not hold at least
    // as much, so on a tie the earlier folder's copy stays.
    auto take = [&](FoundCopy copy) {
        auto [it, added] = found.try_emplace(copy.uuid, copy);
        if (added || it->second.delivered)
            return;
        if (copy.delivered || !holds_at_least_as_much(it->second.payload, copy.payload))
            it->second = std::move(copy);
    };
    auto open = [&](const KeptFile& file) -> std::expected<std::string, std::string> {
        if (!seal_)
            return std::unexpected(std::string("there is no key to open it"));
        return seal_->open(file.sealed.nonce, file.sealed.ciphertext);
    };
    for (std::size_t at = 0; at < folders_.size(); ++at) {
        const KeptCopyFolder& folder = folders_[at];
        std::error_code ec;
        // A folder that is missing, or is itself a symbolic link, is passed over without a log
        // line.
        if (!fs::is_directory(fs::symlink_status(folder.path, ec)))
            continue;
        std::vector<fs::path> files;
        std::vector<fs::path> unrenamed;
        for (const auto& entry : fs::directory_iterator(folder.path, ec)) {
            auto name = entry.path().filename().string();
            if (!entry.is_regular_file(ec) || entry.is_symlink(ec))
                continue;
            if (name.size() > kSuffix.size() && name.ends_with(kSuffix))
                files.push_back(entry.path());
            else if (name.size() > kTempSuffix.size() && name.ends_with(kTempSuffix))
                unrenamed.push_back(entry.path());
            else if (at == 0 && name.ends_with(kReserveSuffix))
                unrenamed.push_back(entry.path());
        }
        // Directory order is unspecified; sorting makes the order of reading and logging
        // repeatable. Files renamed below are added at the end.
        std::sort(files.begin(), files.end());
        // A reserve or a temporary file that holds a whole copy was written by a run that ended
        // before its rename: the rename happens now. One that holds none (an unused reserve, a
        // write cut short) goes; a reserve is made again when needed.
        for (const auto& written : unrenamed) {
            auto copy = read_kept_file(written);
            if (!copy) {
                (void)base::remove_file_quiet(written);
                continue;
            }
            // The target name comes from the uuid inside the file, since a reserve file's own name
            // does not tell whose copy it holds.
            fs::path named = folder.path / file_name(copy->uuid);
            if (fs::exists(fs::symlink_status(named, ec))) {
                // The named file is normally the older write; it stays only when it holds more.
                auto older = read_kept_file(named);
                // The capture was already delivered, so renaming the leftover over the marker
                // would bring it back as undelivered.
                if (older && older->delivered) {
                    (void)base::remove_file_quiet(written);
                    continue;
                }
                // An older file that cannot be read or opened has no payload to compare, and the
                // leftover then takes its name.
                auto older_payload =
                    older ? open(*older)
                          : std::expected<std::string, std::string>(std::unexpected(older.error()));
                auto payload = open(*copy);
                if (older_payload && payload && !holds_at_least_as_much(*payload, *older_payload)) {
                    (void)base::remove_file_quiet(written);
                    continue;
                }
            }
            if (::rename(written.c_str(), named.c_str()) == 0) {
                (void)base::sync_folder(folder.path);
                // The list was made before the rename, so a name that existed then is already in
                // it and would otherwise be read twice.
                if (std::find(files.begin(), files.end(), named) == files.end())
                    files.push_back(named);
            }
        }
        for (const auto& file : files) {
            auto copy = read_kept_file(file);
            // Handled before opening, as a marker has nothing sealed. It is returned with an empty
            // payload so that the caller learns of the delivery, even when there is no key.
            if (copy && copy->delivered) {
                take(FoundCopy{copy->uuid,
                               "",
                               {folder.path, folder.lasting},
                               base::modified_unix_ms(file),
                               true});
                continue;
            }
            auto payload =
                copy ? open(*copy)
                     : std::expected<std::string, std::string>(std::unexpected(copy.error()));
            // The file stays on disk and is left out of the result, so a copy that fails only for
            // lack of its key can still be opened by a later run that has it.
            if (!payload) {
                log(fmt::format("[kivo] capture store left the kept capture {} as it is: {}",
                                file.string(), payload.error()));
                continue;
            }
            take(FoundCopy{copy->uuid,
                           std::move(*payload),
                           {folder.path, folder.lasting},
                           base::modified_unix_ms(file)});
        }
    }
    std::vector<FoundCopy> copies;
    for (auto& [uuid, copy] : found)
        copies.push_back(std::move(copy));
    return copies;
}

}  // namespace kivo::transcription
