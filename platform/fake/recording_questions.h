#pragma once
// Questions that wait for the test to answer them, and record what was asked.

#include <mutex>
#include <utility>
#include <vector>

#include "platform/question.h"

namespace kivo::platform {

class RecordingQuestions final : public Questions {
  public:
    void ask(Question question, std::function<void(bool go)> answered) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(std::move(question));
        waiting_.push_back(std::move(answered));
    }

    std::vector<Question> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // Answers the oldest question not yet answered; false when none waits.
    bool answer(bool go) {
        std::function<void(bool)> answered;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty())
                return false;
            answered = std::move(waiting_.front());
            waiting_.erase(waiting_.begin());
        }
        answered(go);
        return true;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Question> asked_;
    std::vector<std::function<void(bool)>> waiting_;
};

}  // namespace kivo::platform
