#pragma once
// A file dialog that answers what the test scripted and records what was asked.

#include <deque>
#include <mutex>
#include <vector>

#include "platform/file_dialog.h"

namespace kivo::platform {

class RecordingFileDialog final : public FileDialog {
  public:
    std::expected<std::optional<std::filesystem::path>, std::string> pick_file(
        const OpenFileRequest& request) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (answers_.empty())
            return std::optional<std::filesystem::path>{};  // as if the member cancelled
        auto answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

    // The next pick answers `answer` (a path, nullopt for cancel, or an error).
    void script(std::expected<std::optional<std::filesystem::path>, std::string> answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    std::vector<OpenFileRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<std::expected<std::optional<std::filesystem::path>, std::string>> answers_;
    std::vector<OpenFileRequest> requests_;
};

}  // namespace kivo::platform
