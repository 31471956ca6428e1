#pragma once
// The desktop's own file chooser (GtkFileChooserNative, which goes through the portal where there
// is one). On Linux: platform/linux/gtk_file_dialog.h; in tests: RecordingFileDialog
// (platform/fake/recording_file_dialog.h), which answers what the test scripted.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

struct FileFilter {
    std::string name;                   // "ZIP archives"
    std::vector<std::string> patterns;  // "*.zip"
};

struct OpenFileRequest {
    std::string title;
    std::vector<FileFilter> filters;
    std::optional<std::filesystem::path> start_folder;
};

class FileDialog {
  public:
    virtual ~FileDialog() = default;
    // Shows a modal chooser for one existing file and waits for the member. nullopt when the member
    // cancelled. May be called from any thread; the dialog itself runs on the main thread, so the
    // main thread must not be blocked waiting for this call.
    virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_file(
        const OpenFileRequest& request) = 0;
};

}  // namespace kivo::platform
