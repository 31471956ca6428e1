#pragma once
// Start-up cleanup of the call-audio folder: leftover ".hold" files of an earlier run are deleted.
// Nothing is created; a path that is a link or not a folder is left alone.

#include <cstddef>
#include <filesystem>

namespace kivo::shell {

// Deletes the entries of `folder` whose extension is exactly "hold" and that are neither folders
// nor links, relative to the opened folder. Returns how many were deleted.
std::size_t sweep_call_audio_holds(const std::filesystem::path& folder);

}  // namespace kivo::shell
