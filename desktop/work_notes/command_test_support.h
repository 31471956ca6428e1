#pragma once

// What the Story-sources command tests share: a task runner that runs each task at once on the
// calling thread, and a host that answers every call and shows nothing.

#include <expected>
#include <functional>
#include <string>

#include "desktop/shell/dispatcher.h"
#include "desktop/work_notes/story_sources_state.h"

namespace kivo::work_notes::testing {

class InlineRunner final : public shell::TaskRunner {
  public:
    void post(std::function<void()> work) override { work(); }
};

class QuietHost final : public StorySourcesHost {
  public:
    void set_tray_story_seed(bool) override {}
    void start_agent_probe() override {}
    std::expected<void, std::string> remove_stop_hook() override { return {}; }
    AgentAvailability agents() override { return {}; }
};

}  // namespace kivo::work_notes::testing
