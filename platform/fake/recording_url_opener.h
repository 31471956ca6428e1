/*
 * Keeps opened links and revealed paths in two separate lists behind one mutex, and hands out
 * copies, so a test can compare a snapshot while other threads add entries.
 */
#pragma once
// Records what would have been opened; refuses what the real opener refuses.

#include <mutex>
#include <vector>

#include "platform/url_opener.h"

namespace kivo::platform {

class RecordingUrlOpener final : public UrlOpener {
public:
    std::expected<void, std::string> open_url(std::string_view url) override {
        if (!url.starts_with("https://") && !url.starts_with("http://"))
            return std::unexpected(std::string("Only http and https links can be opened."));
        std::lock_guard lock(mutex_);
        opened_.emplace_back(url);
        return {};
    }
    // Accepts whatever path it is given, without looking at the disk.
    std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
        std::lock_guard lock(mutex_);
        revealed_.push_back(path);
        return {};
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<std::filesystem::path> revealed() const {
        std::lock_guard lock(mutex_);
        return revealed_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<std::filesystem::path> revealed_;
};

}  // namespace kivo::platform
