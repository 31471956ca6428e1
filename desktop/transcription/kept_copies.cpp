#include "desktop/transcription/kept_copies.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".kept";
// A kept capture is a whole transcript with typed notes; anything larger is not one of ours.
constexpr std::size_t kLargestKeptFile = std::size_t{1} << 30;

std::string file_name(std::string_view uuid) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(uuid.data()), uuid.size(), digest);
    std::string name;
    for (unsigned char byte : digest)
        fmt::format_to(std::back_inserter(name), "{:02x}", byte);
    return name + std::string(kSuffix);
}

std::string to_base64(std::span<const unsigned char> bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(std::max(written, 0)));
    return text;
}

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

struct KeptCopy {
    std::string uuid;
    SealedPayload sealed;
};

std::expected<KeptCopy, std::string> read_kept_copy(const fs::path& file) {
    auto text = base::read_small_file(file, kLargestKeptFile);
    if (!text)
        return std::unexpected(std::string("it could not be read"));
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object())
        return std::unexpected(std::string("it is not a kept capture"));
    auto uuid = json.find("client_capture_uuid");
    auto nonce = json.find("nonce");
    auto ciphertext = json.find("ciphertext");
    if (uuid == json.end() || !uuid->is_string() || nonce == json.end() || !nonce->is_string() ||
        ciphertext == json.end() || !ciphertext->is_string())
        return std::unexpected(std::string("it is not a kept capture"));
    auto nonce_bytes = from_base64(nonce->get_ref<const std::string&>());
    auto sealed_bytes = from_base64(ciphertext->get_ref<const std::string&>());
    if (!nonce_bytes || nonce_bytes->size() != kNonceSize || !sealed_bytes)
        return std::unexpected(std::string("its sealed bytes are damaged"));
    KeptCopy copy{uuid->get<std::string>(), {}};
    std::copy(nonce_bytes->begin(), nonce_bytes->end(), copy.sealed.nonce.begin());
    copy.sealed.ciphertext = std::move(*sealed_bytes);
    return copy;
}

struct Measure {
    std::size_t lines = 0;
    double duration = 0;
    std::size_t notes = 0;
    auto operator<=>(const Measure&) const = default;
};

Measure measure(std::string_view record) {
    Measure m;
    auto json = nlohmann::json::parse(record, nullptr, false);
    if (!json.is_object())
        return m;
    if (auto text = json.find("transcript_jsonl"); text != json.end() && text->is_string()) {
        std::string_view rest = text->get_ref<const std::string&>();
        while (!rest.empty()) {
            auto end = rest.find('\n');
            auto line = rest.substr(0, end);
            if (line.find_first_not_of(" \t\r") != std::string_view::npos && line != "{}")
                ++m.lines;
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    if (auto duration = json.find("duration_seconds");
        duration != json.end() && duration->is_number())
        m.duration = duration->get<double>();
    if (auto notes = json.find("notes"); notes != json.end() && notes->is_string())
        m.notes = notes->get_ref<const std::string&>().size();
    return m;
}

}  // namespace

bool holds_at_least_as_much(std::string_view a, std::string_view b) {
    return measure(a) >= measure(b);
}

std::expected<fs::path, std::string> keep_copy_aside(const CaptureStore& store,
                                                     const KeptCopyFolders& folders,
                                                     std::string_view uuid,
                                                     std::string_view payload,
                                                     std::string_view kept_at) {
    auto sealed = store.seal_copy(payload);
    if (!sealed)
        return std::unexpected("it could not be sealed (" + sealed.error() + ")");
    nlohmann::ordered_json body{{"client_capture_uuid", std::string(uuid)},
                                {"kept_at", std::string(kept_at)},
                                {"nonce", to_base64(sealed->nonce)},
                                {"ciphertext", to_base64(sealed->ciphertext)}};
    std::string text = body.dump();
    std::vector<std::string> refusals;
    for (const auto& folder : folders) {
        if (auto made = base::ensure_plain_dir(folder); !made) {
            refusals.push_back(folder.string() + ": " + made.error().message);
            continue;
        }
        if (auto written = base::write_atomic(folder / file_name(uuid), text); !written) {
            refusals.push_back(folder.string() + ": " + written.error().message);
            continue;
        }
        return folder;
    }
    if (refusals.empty())
        return std::unexpected(std::string("there is no folder to keep it in"));
    std::string why = "no folder took it";
    for (const auto& refusal : refusals)
        why += "; " + refusal;
    return std::unexpected(why);
}

void forget_kept_copy(const KeptCopyFolders& folders, std::string_view uuid) {
    auto name = file_name(uuid);
    for (const auto& folder : folders)
        (void)base::remove_file_quiet(folder / name);
}

AdoptedCopies adopt_kept_copies(CaptureStore& store, const KeptCopyFolders& folders,
                                const StoreLog& log) {
    AdoptedCopies adopted;
    for (const auto& folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(folder, ec)))
            continue;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            auto name = entry.path().filename().string();
            if (name.size() > kSuffix.size() && name.ends_with(kSuffix) &&
                entry.is_regular_file(ec) && !entry.is_symlink(ec))
                files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            auto copy = read_kept_copy(file);
            auto payload = copy ? store.open_copy(copy->sealed)
                                : std::expected<std::string, std::string>(
                                      std::unexpected(copy.error()));
            if (!payload) {
                log(fmt::format("[kivo] capture store left the kept capture {} as it is: {}",
                                file.string(), payload.error()));
                ++adopted.left;
                continue;
            }
            auto held = store.load_capture(copy->uuid);
            bool outdated = held && *held && !holds_at_least_as_much(*payload, **held);
            if (!outdated && !store.put_capture(copy->uuid, *payload)) {
                log(fmt::format("[kivo] capture store still can’t take the kept capture {}",
                                copy->uuid));
                ++adopted.left;
                continue;
            }
            (void)base::remove_file_quiet(file);
            log(outdated ? fmt::format("[kivo] capture store holds more of kept capture {}; its "
                                       "kept copy is removed",
                                       copy->uuid)
                         : fmt::format("[kivo] capture store took the kept capture {}",
                                       copy->uuid));
            ++adopted.stored;
        }
    }
    return adopted;
}

}  // namespace kivo::transcription
