#include "desktop/shell/runtime.h"

#include "desktop/shell/app_fixture.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/shell/awaited_answer.h"
#include "desktop/shell/unsaved_capture.h"

namespace kivo::shell {
namespace {

using namespace std::chrono_literals;
using testing::at_once;
using testing::AwaitedAnswer;
using testing::Deadline;
using testing::kAtOnce;

// Long work: each piece holds its thread until the test lets them all go.
class Hold {
  public:
    // The body of one piece.
    void here() {
        std::unique_lock lock(mutex_);
        ++holding_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --holding_;
        ++ended_;
        changed_.notify_all();
    }
    // True once `count` pieces hold their threads at the same time.
    bool wait_holding(int count) {
        return wait_until([&] { return holding_ >= count; });
    }
    bool wait_ended(int count) {
        return wait_until([&] { return ended_ >= count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    template <typename Condition>
    bool wait_until(Condition condition) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kAtOnce, condition);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int holding_ = 0;
    int ended_ = 0;
    bool released_ = false;
};

// A runtime with two threads for tasks and a blocking pool of at most `blocking_limit` threads,
// its dispatcher serving the program's command table, and long work that the end of each test
// lets go before the runtime's threads are joined.
class LongWorkTest : public ::testing::Test {
  protected:
    explicit LongWorkTest(unsigned blocking_limit = 2,
                          std::chrono::milliseconds blocking_keep = kBlockingKeep)
        : runtime(std::make_unique<Runtime>(2, blocking_limit, blocking_keep)),
          dispatcher(runtime->runners()) {
        for (auto state : {commands::ManagedState::app_state, commands::ManagedState::capture_store,
                           commands::ManagedState::story_sources_state})
            dispatcher.set_managed(state);
    }
    ~LongWorkTest() override {
        hold->release();
        runtime.reset();
    }

    // `command` waits for the hold whenever it is called.
    void make_long(std::string_view command) {
        dispatcher.set_body(command,
                            [hold = hold](const commands::CommandArgs&,
                                          commands::CommandContext&) -> commands::CommandResult {
                                hold->here();
                                return nullptr;
                            });
    }
    std::shared_ptr<AwaitedAnswer> call(std::string_view command) {
        auto answer = AwaitedAnswer::make();
        EXPECT_TRUE(
            dispatcher.invoke({"main", "kivo://app", std::string(command), nlohmann::json::object(),
                               AwaitedAnswer::responder(answer)}));
        return answer;
    }

    std::shared_ptr<Hold> hold = std::make_shared<Hold>();
    std::unique_ptr<Runtime> runtime;
    Dispatcher dispatcher;
};

TEST_F(LongWorkTest, RecordingAndSignInAnswerWhileLongWorkHoldsEveryOtherThread) {
    // Two Story-sources jobs fill the blocking pool and a third waits for a thread; two other
    // tasks hold both threads of the shared runtime.
    for (auto command : {"story_sources_refresh", "story_sources_import_estimate",
                         "story_sources_write_up", "story_sidecar_status", "story_weekly_notify"}) {
        make_long(command);
        (void)call(command);
    }
    ASSERT_TRUE(hold->wait_holding(4));

    // Every command of the recording and of the sign-in answers while all of them still wait,
    // and so does a capture notice.
    std::vector<std::pair<std::string, std::shared_ptr<AwaitedAnswer>>> answers;
    for (auto command : {"start_capture", "stop_capture", "capture_log", "store_auth_token",
                         "load_auth_token", "clear_auth_token"}) {
        dispatcher.set_body(command,
                            [](const commands::CommandArgs& args, commands::CommandContext&)
                                -> commands::CommandResult { return std::string(args.command()); });
        answers.emplace_back(command, call(command));
    }
    auto shown = AwaitedAnswer::make();
    runtime->notices_lane().post(
        [responder = AwaitedAnswer::responder(shown)] { responder.resolve("capture notice"); });
    answers.emplace_back("capture notice", shown);
    const Deadline deadline = at_once();
    for (const auto& [name, answer] : answers)
        EXPECT_EQ(answer->wait(deadline), "\"" + name + "\"") << name;

    hold->release();
    EXPECT_TRUE(hold->wait_ended(5));
}

// A capture store whose write never returns (a hung disk) holds only the store's own lane: the
// window's thread goes on dispatching the page's calls (its typed notes, a capture it says is gone,
// any other command) while every store command waits, and the store's commands answer in the order
// they came once the write returns.
TEST_F(LongWorkTest, AStoreWriteThatNeverReturnsHoldsOnlyTheCaptureStoresLane) {
    const std::vector<std::string> store_commands = {
        "store_capture",   "load_capture",          "pending_captures",   "failed_captures",
        "discard_capture", "mark_capture_uploaded", "mark_capture_failed"};
    std::mutex ran_mutex;
    std::vector<std::string> ran;
    for (const auto& command : store_commands)
        dispatcher.set_body(
            command,
            [hold = hold, &ran_mutex, &ran](const commands::CommandArgs& args,
                                            commands::CommandContext&) -> commands::CommandResult {
                hold->here();
                std::lock_guard lock(ran_mutex);
                ran.emplace_back(args.command());
                return std::string(args.command());
            });
    dispatcher.set_body(
        "app_platform",
        [](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
            return std::string("windows");
        });
    // The backend's copy of the page's capture, whose store (at a quit) hangs the same way.
    std::atomic<bool> held_flag{false};
    UnsavedCapture unsaved(held_flag);
    UnsavedCaptureHooks hooks;
    hooks.store = [hold = hold](
                      std::string_view,
                      std::string_view) -> std::expected<void, transcription::StoreFault> {
        hold->here();
        return {};
    };
    unsaved.set_hooks(hooks);
    register_unsaved_capture_commands(dispatcher, unsaved, &runtime->capture_store_lane());
    const nlohmann::json first = testing::typed_note_draft("c-1", "typed");
    auto keep = [&](const nlohmann::json& draft) {
        auto answer = AwaitedAnswer::make();
        EXPECT_TRUE(dispatcher.invoke({"main",
                                       "kivo://app",
                                       "keep_capture_draft",
                                       {{"draft", draft}},
                                       AwaitedAnswer::responder(answer)}));
        return answer;
    };
    ASSERT_EQ(keep(first)->wait(at_once()), "null");
    std::thread quitting([&] { (void)unsaved.store_copy(); });
    ASSERT_TRUE(hold->wait_holding(1));

    // The window's thread: the page saves, checkpoints and lists, keeps typing, says the capture is
    // gone, and asks something else.
    std::vector<std::shared_ptr<AwaitedAnswer>> stored;
    for (std::size_t i = 0; i < store_commands.size(); ++i)
        stored.push_back(AwaitedAnswer::make());
    auto typed = AwaitedAnswer::make();
    auto gone = AwaitedAnswer::make();
    auto other = AwaitedAnswer::make();
    std::thread main_thread([&] {
        for (std::size_t i = 0; i < store_commands.size(); ++i)
            (void)dispatcher.invoke({"main", "kivo://app", store_commands[i],
                                     nlohmann::json::object(),
                                     AwaitedAnswer::responder(stored[i])});
        for (const auto& [draft, answer] :
             {std::pair{nlohmann::json{{"uuid", "c-1"}, {"notes", "typed more"}}, typed},
              std::pair{nlohmann::json{{"uuid", "c-1"}, {"gone", true}}, gone}})
            (void)dispatcher.invoke({"main",
                                     "kivo://app",
                                     "keep_capture_draft",
                                     {{"draft", draft}},
                                     AwaitedAnswer::responder(answer)});
        (void)dispatcher.invoke({"main", "kivo://app", "app_platform", nlohmann::json::object(),
                                 AwaitedAnswer::responder(other)});
    });
    const Deadline deadline = at_once();
    EXPECT_EQ(other->wait(deadline), "\"windows\"");
    EXPECT_EQ(typed->wait(deadline), "null");
    EXPECT_EQ(gone->wait(deadline), "null");
    EXPECT_FALSE(unsaved.holds_draft());
    EXPECT_TRUE(hold->wait_holding(2));
    for (const auto& answer : stored)
        EXPECT_FALSE(answer->answered());

    // The write returns: the store's commands answer, in their order.
    hold->release();
    main_thread.join();
    quitting.join();
    for (std::size_t i = 0; i < store_commands.size(); ++i)
        EXPECT_EQ(stored[i]->wait(at_once()), "\"" + store_commands[i] + "\"");
    {
        std::lock_guard lock(ran_mutex);
        EXPECT_EQ(ran, store_commands);
    }
    // The gone's settling may still be queued on the store's lane behind them, and it reaches
    // `unsaved`: the runtime's threads end before the test's locals do.
    runtime.reset();
}

class ProgramRuntimeTest : public LongWorkTest {
  protected:
    ProgramRuntimeTest() : LongWorkTest(kBlockingLimit) {}
};

// Six long jobs, say two refreshes, an estimate, an import, a write-up and an export dialog that
// stays open: none waits for another to end.
TEST_F(ProgramRuntimeTest, LongJobsOnTheBlockingPoolNeverWaitForEachOther) {
    for (int piece = 0; piece < 6; ++piece)
        runtime->blocking_pool().post([hold = hold] { hold->here(); });
    EXPECT_TRUE(hold->wait_holding(6));
}

class BlockingPoolTest : public LongWorkTest {
  protected:
    BlockingPoolTest() : LongWorkTest(3, 0ms) {}
};

// Beyond the limit a long job waits for a thread and still runs. Threads end as soon as they are
// idle here, and later work gets new ones.
TEST_F(BlockingPoolTest, BeyondTheLimitWorkWaitsAndIdleThreadsEnd) {
    for (int piece = 0; piece < 4; ++piece)
        runtime->blocking_pool().post([hold = hold] { hold->here(); });
    ASSERT_TRUE(hold->wait_holding(3));
    hold->release();
    ASSERT_TRUE(hold->wait_ended(4));

    auto again = std::make_shared<Hold>();
    for (int piece = 0; piece < 3; ++piece)
        runtime->blocking_pool().post([again] { again->here(); });
    EXPECT_TRUE(again->wait_holding(3));
    again->release();
    EXPECT_TRUE(again->wait_ended(3));
}

}  // namespace
}  // namespace kivo::shell
