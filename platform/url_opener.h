#pragma once
// Opening links in the member's browser and folders in the desktop's file manager.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::platform {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Opens an http:// or https:// URL with the desktop's default handler; any other scheme is refused
    // with an error and nothing is started.
    virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
    // Shows a folder (or the folder holding a file, with the file selected where the file manager can).
    virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
};

}  // namespace kivo::platform
