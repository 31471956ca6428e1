#pragma once
// Single instance within one process: the first claim becomes the running instance; every later
// claim on the same object is handed to it, as a second launch would be.

#include <mutex>

#include "platform/single_instance.h"

namespace kivo::platform {

class InProcessSingleInstance final : public SingleInstance {
  public:
    std::expected<InstanceRole, std::string> claim(
        const SecondLaunch& launch, std::function<void(SecondLaunch)> on_second_launch) override {
        std::function<void(SecondLaunch)> first;
        {
            std::lock_guard lock(mutex_);
            if (!claimed_) {
                claimed_ = true;
                first_ = std::move(on_second_launch);
                return InstanceRole::first;
            }
            first = first_;
        }
        if (first)
            first(launch);
        return InstanceRole::handed;
    }

  private:
    std::mutex mutex_;
    bool claimed_ = false;
    std::function<void(SecondLaunch)> first_;
};

}  // namespace kivo::platform
