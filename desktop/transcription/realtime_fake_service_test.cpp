// The standalone realtime stand-in of tools/fake-service (Node and the ws package), driven by the
// real client: what end-to-end runs of kivo-desktop talk to must speak the client's protocol.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/transcription/realtime_link.h"
#include "desktop/transcription/realtime_test_support.h"

// POSIX leaves it to the program to declare this variable, which posix_spawnp needs below.
extern char** environ;

namespace kivo::transcription {
namespace {

using namespace std::chrono_literals;

// node tools/fake-service/realtime/server.mjs with the test certificate, steered through its
// standard input.
class NodeRealtimeService {
  public:
    // Starts the service with a pipe on its input and one on its output, and returns only after
    // the child has reported its port, so url() is usable as soon as the object exists.
    explicit NodeRealtimeService(std::vector<std::string> extra = {}) {
        const auto& certs = testing::trust_test_authority();
        const char* source = std::getenv("KIVO_SOURCE_DIR");
        std::string script = std::string(source != nullptr ? source : ".") +
                             "/tools/fake-service/realtime/server.mjs";
        std::vector<std::string> argv{"node",       script,
                                      "--tls-cert", certs.cert_file.string(),
                                      "--tls-key",  certs.key_file.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // These pointers lead into the strings of argv, which therefore must stay unchanged until
        // the spawn. The list has to end with a null pointer.
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        // The child must not keep the parent's ends. With a copy of the write end of its own input
        // open, it would not see that input end when the parent closes it.
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        // The stand-in takes the credential its clients offer from its environment.
        ::setenv("KIVO_FAKE_REALTIME_CREDENTIAL", testing::test_session("").value.c_str(), 1);
        // The child gets the current environment, so the credential has to be set before this
        // call.
        if (posix_spawnp(&pid_, "node", &actions, nullptr, raw.data(), environ) != 0)
            throw std::runtime_error("could not start node");
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends. If it kept the write end of the output pipe,
        // read_line would hang instead of seeing the end when node exits.
        close(to_child[0]);
        close(from_child[1]);
        input_ = fdopen(to_child[1], "w");
        output_ = fdopen(from_child[0], "r");
        const std::string first = read_line();
        if (!first.starts_with("listening "))
            throw std::runtime_error("the fake service did not start: " + first);
        // "listening " is ten characters long; the rest of the line is the port.
        port_ = first.substr(10);
    }

    // The input has to be closed before the wait: its end is what makes the service exit, and
    // waitpid blocks until it has.
    ~NodeRealtimeService() {
        if (input_ != nullptr)
            fclose(input_);  // the service exits when its input ends
        if (output_ != nullptr)
            fclose(output_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    std::string url() const {
        return "wss://127.0.0.1:" + port_ + "/v1/realtime?intent=transcription";
    }

    // The stream is buffered, so without the flush the command could stay in this process and
    // stats() would wait for an answer that does not come.
    void command(const std::string& line) {
        fputs((line + "\n").c_str(), input_);
        fflush(input_);
    }

    // Takes the next output line as the answer, so no earlier line may be left unread.
    nlohmann::json stats() {
        command("stats");
        return nlohmann::json::parse(read_line());
    }

  private:
    // Blocks until a full line is there and drops the newline. At the end of the output it returns
    // what it has, possibly nothing, which the constructor rejects and the JSON parser throws on.
    std::string read_line() {
        std::string line;
        for (int c = fgetc(output_); c != EOF && c != '\n'; c = fgetc(output_))
            line += static_cast<char>(c);
        return line;
    }

    pid_t pid_ = 0;
    FILE* input_ = nullptr;
    FILE* output_ = nullptr;
    std::string port_;
};

class FakeServiceTest : public ::testing::Test, public testing::LinkHarness {
  protected:
    void start(NodeRealtimeService& service) {
        make_link(*connector_, service.url());
        ASSERT_TRUE(link_->connect_first());
    }

    std::unique_ptr<RealtimeConnector> connector_ = make_beast_connector();
};

TEST_F(FakeServiceTest, TranscribesReconnectsAndReplays) {
    NodeRealtimeService service({"--transcript", "heard {n} of {samples}"});
    start(service);
    testing::queue_segment(state_, 0.1f, 30'000, 1);
    ASSERT_TRUE(iterate_until([&] { return segment_texts().size() == 1; }));
    EXPECT_EQ(segment_texts()[0], "heard 1 of 30000");

    // The service now counts commits but does not answer them, so the second segment is still
    // outstanding when the connection drops.
    service.command("silent on");
    testing::queue_segment(state_, 0.2f, 50'000, 3);
    ASSERT_TRUE(iterate_until([&] { return service.stats()["commits"] == 2; }));
    service.command("drop");
    ASSERT_TRUE(iterate_until([&] { return !link_->connected(); }));
    EXPECT_EQ(recorder_.states(), (std::vector<std::string>{"reconnecting"}));
    service.command("silent off");
    // Nothing new is queued here: the second text can only come from audio that the link sends
    // again after reconnecting.
    ASSERT_TRUE(iterate_until([&] { return segment_texts().size() == 2; }));
    // The numbering runs on across connections: the unanswered commit was number 2, so its replay
    // is number 3.
    EXPECT_EQ(segment_texts()[1], "heard 3 of 50000");
    // 30,000 once and 50,000 twice, the second time as the replay.
    EXPECT_EQ(service.stats()["samples"], 130'000);

    // The resent segment did get its text, so there is nothing left to warn about at the stop.
    EXPECT_TRUE(link_->finish(state_).notices.empty());
}

TEST_F(FakeServiceTest, RefusedCommitIsHeldForTwoMinutes) {
    NodeRealtimeService service({"--refuse-commits", "1"});
    start(service);
    testing::queue_segment(state_, 0.1f, 24'000, 1);
    // The refusal itself makes the client give up the socket.
    ASSERT_TRUE(iterate_until([&] { return !link_->connected(); }));
    EXPECT_EQ(recorder_.named("capture-provider-refusal").size(), 1u);
    const auto lost = clock_.steady_now();
    ASSERT_TRUE(iterate_until([&] { return segment_texts().size() == 1; }, 1'200));
    // The time was taken after the loss had been noticed, a little after the hold began, so the
    // check allows a second less than two minutes.
    EXPECT_GE(clock_.steady_now() - lost, 119s);
    EXPECT_EQ(segment_texts()[0], "heard 2");
    // The first connection and one retry; an earlier attempt during the hold would raise this
    // count.
    EXPECT_EQ(service.stats()["handshakes"], 2);
}

}  // namespace
}  // namespace kivo::transcription
