#pragma once
// Saving a transcript the front end has rendered as plain text into a new file in the member's
// Downloads folder, never overwriting a file, then showing it in the desktop's file manager.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url_opener.h"

namespace kivo::transcription {

inline constexpr std::string_view kNoHomeFolder = "Couldn’t find your home folder.";
inline constexpr std::string_view kCouldNotSave = "Couldn’t save the transcript: ";

// The file name's stem: `filename` without a final ".txt", every character outside ASCII letters,
// digits, "_", "-" and "." replaced by one "-", hyphens and dots trimmed from both ends, at most 80
// characters, "transcript" when nothing is left.
std::string transcript_stem(std::string_view filename);

// Writes `text` unchanged into a new file "<stem>.txt" in `folder` (created when missing), or
// "<stem> (n).txt" for the first n from 2 to 999 whose name is free. Answers the file's path, or a
// sentence beginning kCouldNotSave. A file that could not be written whole is removed.
std::expected<std::filesystem::path, std::string> write_transcript_file(
    const std::filesystem::path& folder, std::string_view filename, std::string_view text);

// The command body: writes into the member's Downloads folder `downloads` (in production
// platform::downloads_dir; nullopt when there is no home folder to find it from) and reveals the
// new file. Answers the path as text, kNoHomeFolder, or a sentence beginning kCouldNotSave, also
// when the folder's path is not valid UTF-8 (the front end could not be told where the file went,
// so nothing is written).
std::expected<std::string, std::string> save_transcript(
    std::string_view filename, std::string_view text,
    const std::optional<std::filesystem::path>& downloads, platform::UrlOpener& opener);

}  // namespace kivo::transcription
