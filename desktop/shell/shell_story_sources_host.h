#pragma once
// What the Story-sources commands ask of the application, answered by the shell through the hooks
// the program's wiring fills in: the tray's story-seed item, starting the coding-agent probe (a
// thread of its own, which tells the page when it learns something new), removing the companion's
// Stop hook, and which agents the probe has found. A hook left empty does nothing: no probe
// starts, no agent is known, and there is no hook to remove.

#include <functional>

#include "desktop/work_notes/story_sources_state.h"

namespace kivo::shell {

struct StorySourcesHooks {
    std::function<void(bool)> set_tray_story_seed;
    std::function<void()> start_agent_probe;
    std::function<std::expected<void, std::string>()> remove_stop_hook;
    std::function<work_notes::AgentAvailability()> agents;
};

class ShellStorySourcesHost final : public work_notes::StorySourcesHost {
  public:
    explicit ShellStorySourcesHost(StorySourcesHooks hooks) : hooks_(std::move(hooks)) {}

    void set_tray_story_seed(bool shown) override {
        if (hooks_.set_tray_story_seed)
            hooks_.set_tray_story_seed(shown);
    }
    void start_agent_probe() override {
        if (hooks_.start_agent_probe)
            hooks_.start_agent_probe();
    }
    std::expected<void, std::string> remove_stop_hook() override {
        if (hooks_.remove_stop_hook)
            return hooks_.remove_stop_hook();
        return {};
    }
    work_notes::AgentAvailability agents() override {
        if (hooks_.agents)
            return hooks_.agents();
        return {};
    }

  private:
    StorySourcesHooks hooks_;
};

}  // namespace kivo::shell
