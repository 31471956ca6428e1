#include "desktop/transcription/transcript_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/durable_file.h"
#include "base/io_error.h"
#include "desktop/transcription/store_seal.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxStemLength = 80;
constexpr int kMaxNumber = 999;

bool is_kept(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// Bytes of the UTF-8 character starting at `i`; 1 for a byte that starts no valid character, so
// every byte is still consumed.
std::size_t char_length(std::string_view text, std::size_t i) {
    return base::decode_at(text, i).length;
}

std::string save_error(std::string_view cause) {
    return fmt::format("{}{}", kCouldNotSave, cause);
}

}  // namespace

std::string transcript_stem(std::string_view filename) {
    if (filename.size() >= 4 && filename.ends_with(".txt"))
        filename.remove_suffix(4);
    std::string stem;
    for (std::size_t i = 0; i < filename.size();) {
        auto c = static_cast<unsigned char>(filename[i]);
        if (is_kept(c)) {
            stem.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        stem.push_back('-');
        i += char_length(filename, i);
    }
    std::size_t first = stem.find_first_not_of("-.");
    if (first == std::string::npos)
        return "transcript";
    std::size_t last = stem.find_last_not_of("-.");
    stem = stem.substr(first, last - first + 1);
    if (stem.size() > kMaxStemLength)
        stem.resize(kMaxStemLength);
    return stem;
}

std::expected<fs::path, std::string> write_transcript_file(const fs::path& folder,
                                                           std::string_view filename,
                                                           std::string_view text) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(save_error(ec.message()));

    const std::string stem = transcript_stem(filename);
    for (int n = 1; n <= kMaxNumber; ++n) {
        fs::path path = folder / (n == 1 ? stem + ".txt" : fmt::format("{} ({}).txt", stem, n));
        // Create-new in one step: a name someone else takes between two tries is never overwritten.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return std::unexpected(save_error(base::system_error_text(errno)));
        }
        bool written = base::write_all(fd, text);
        int error = written ? 0 : errno;
        // A failed close can mean the data never reached the disk (network folders report late).
        if (::close(fd) != 0 && written) {
            written = false;
            error = errno;
        }
        if (!written) {
            ::unlink(path.c_str());  // this file is ours: it did not exist before the create
            return std::unexpected(save_error(base::system_error_text(error)));
        }
        return path;
    }
    return std::unexpected(save_error("too many transcripts with this name"));
}

std::expected<std::string, std::string> save_transcript(std::string_view filename,
                                                        std::string_view text,
                                                        const std::optional<fs::path>& folder,
                                                        platform::UrlOpener& opener) {
    if (!folder)
        return std::unexpected(std::string(kNoHomeFolder));
    // The answer is the path as text; a folder whose name is not valid UTF-8 could not be named to
    // the member, so it is refused before anything is written.
    if (!is_valid_utf8(folder->native()))
        return std::unexpected(save_error("the Downloads folder’s name isn’t valid text"));
    auto path = write_transcript_file(*folder, filename, text);
    if (!path)
        return std::unexpected(path.error());
    (void)opener.reveal(*path);  // the file is saved either way
    return path->string();
}

}  // namespace kivo::transcription
