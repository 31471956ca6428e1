/*
 * Runs capture sessions against an in-process speech service while a test drives virtual time. A
 * connector hands out handles to channels, and a commit sent through one queues scripted answers
 * that the session reads back through its waiter. That waiter polls the channel first, then feeds
 * the devices and advances the clock, stopping at the horizon the test has set. The service's
 * counters and inboxes share one mutex, and the run's horizon has another. Sessions reach the
 * service and the run through plain pointers or references, so both must outlive them.
 */
#include "desktop/capture/capture_test_support.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

namespace kivo::capture::testing {

using transcription::MessageKind;
using transcription::ServerMessage;

// One connection as the service sees it. The handle given to the session owns it and the service
// keeps only a weak pointer, so a connection the session let go of falls out of drop_all by
// itself. The inbox and both flags are guarded by the service's mutex.
struct FakeService::Channel final : transcription::RealtimeChannel,
                                    std::enable_shared_from_this<FakeService::Channel> {
    FakeService* service = nullptr;
    std::deque<ServerMessage> inbox;
    bool dropped = false;
    bool ended = false;

    bool send_text(std::string_view message) override {
        auto event = nlohmann::json::parse(message, nullptr, false);
        int number = 0;
        {
            // Commits are numbered from 1 across all channels of the service, so the count goes on
            // after a reconnect. The lock ends with this block because the scripted answer below
            // may call back into the service, and the mutex is not recursive.
            std::lock_guard lock(service->mutex);
            if (dropped)
                return false;
            if (event.value("type", "") != "input_audio_buffer.commit")
                return true;
            number = ++service->commits_;
        }
        // The commit is already counted here: a fault scripted at 3 leaves commits() at 3 with no
        // answer queued for it.
        if (service->throw_at_commit && *service->throw_at_commit == number)
            throw std::runtime_error("scripted fault");
        std::string item = fmt::format("item_{}", number);
        std::vector<std::string> answers;
        if (service->answer) {
            answers = service->answer(number, item);
        } else {
            answers = {
                nlohmann::json{{"type", "input_audio_buffer.committed"}, {"item_id", item}}.dump(),
                nlohmann::json{{"type", "conversation.item.input_audio_transcription.completed"},
                               {"item_id", item},
                               {"transcript", fmt::format("heard {}", number)}}
                    .dump()};
        }
        // If the channel was dropped in the meantime, these answers stay unread, because
        // next_message tests dropped before it looks at the inbox.
        std::lock_guard lock(service->mutex);
        for (auto& text : answers)
            inbox.push_back({MessageKind::Text, text});
        return true;
    }
    bool send_ping() override {
        std::lock_guard lock(service->mutex);
        return !dropped;
    }
    // Never waits for a message: the timeout is ignored and an empty inbox gives nullopt at once.
    // Waiting is the job of VirtualRun::wait, which moves virtual time instead.
    std::optional<ServerMessage> next_message(std::chrono::milliseconds) override {
        std::lock_guard lock(service->mutex);
        if (dropped) {
            // The end of the stream is reported once; later reads find nothing.
            if (ended)
                return std::nullopt;
            ended = true;
            return ServerMessage{MessageKind::EndOfStream, {}};
        }
        if (inbox.empty())
            return std::nullopt;
        auto message = inbox.front();
        inbox.pop_front();
        if (message.kind == MessageKind::Text) {
            auto event = nlohmann::json::parse(message.text, nullptr, false);
            if (event.value("type", "") ==
                "conversation.item.input_audio_transcription.completed") {
                // A commit counts as answered when its transcript is read, not when it is queued,
                // so an answer lost in a drop is missing from answered(). The five characters of
                // "item_" are cut off, so "item_12" records 12. Scripted completed events need ids
                // of that shape, since std::stoi throws when no number follows.
                auto id = event.value("item_id", "");
                service->answered_.push_back(std::stoi(id.substr(5)));
            }
        }
        return message;
    }
    void close() override {}
};

// The session owns the handle and the handle owns the channel, so destroying the handle is what
// lets the channel go; close does nothing. The service's mutex is taken in here, so the caller
// must not hold it.
std::unique_ptr<transcription::RealtimeChannel> FakeService::open() {
    struct Handle final : transcription::RealtimeChannel {
        std::shared_ptr<Channel> channel;
        bool send_text(std::string_view m) override { return channel->send_text(m); }
        bool send_ping() override { return channel->send_ping(); }
        std::optional<ServerMessage> next_message(std::chrono::milliseconds w) override {
            return channel->next_message(w);
        }
        void close() override {}
    };
    auto channel = std::make_shared<Channel>();
    channel->service = this;
    std::lock_guard lock(mutex);
    channels_.push_back(channel);
    ++connects_;
    auto handle = std::make_unique<Handle>();
    handle->channel = channel;
    return handle;
}

void FakeService::drop_all() {
    std::lock_guard lock(mutex);
    for (auto& weak : channels_)
        if (auto channel = weak.lock()) {
            channel->dropped = true;
            // Answers not yet read are lost with the connection and never reach answered().
            channel->inbox.clear();
        }
}

void FakeService::release_connects() {
    {
        // Changing the flag under the mutex keeps a connect that has just tested it from missing
        // the notification and sleeping on.
        std::lock_guard lock(mutex);
        hold_connects = false;
    }
    cv.notify_all();
}

bool FakeService::wait_connect_entered(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // Nothing here resets connect_calls, so an earlier connect satisfies this at once. False means
    // the limit ran out, in real time.
    return cv.wait_for(lock, limit, [&] { return connect_calls > 0; });
}

int FakeService::connects() const {
    std::lock_guard lock(mutex);
    return connects_;
}

int FakeService::commits() const {
    std::lock_guard lock(mutex);
    return commits_;
}

std::vector<int> FakeService::answered() const {
    std::lock_guard lock(mutex);
    return answered_;
}

std::expected<std::unique_ptr<transcription::RealtimeChannel>, transcription::ConnectError>
FakeConnector::connect(const transcription::SessionConfig&, std::chrono::milliseconds) {
    {
        // The call is counted and announced before the hold, so a test can wait until a connect is
        // under way and then still decide whether it is refused. A held connect ignores its
        // timeout. The scope gives up the lock before open(), which locks the same mutex.
        std::unique_lock lock(service_.mutex);
        ++service_.connect_calls;
        service_.cv.notify_all();
        service_.cv.wait(lock, [&] { return !service_.hold_connects; });
        if (service_.refuse_connects)
            return std::unexpected(transcription::ConnectError{false, *service_.refuse_connects});
    }
    return service_.open();
}

// Counts itself among the run's sessions for as long as a session holds it.
class VirtualRun::Waiter final : public transcription::LinkWaiter {
  public:
    explicit Waiter(VirtualRun& run) : run_(run) { run_.sessions_.fetch_add(1); }
    ~Waiter() override { run_.sessions_.fetch_sub(1); }
    std::optional<ServerMessage> wait(transcription::RealtimeChannel* socket,
                                      std::chrono::steady_clock::time_point deadline) override {
        return run_.wait(socket, deadline);
    }

  private:
    VirtualRun& run_;
};

std::unique_ptr<transcription::LinkWaiter> VirtualRun::waiter() {
    return std::make_unique<Waiter>(*this);
}

std::optional<ServerMessage> VirtualRun::wait(transcription::RealtimeChannel* socket,
                                              std::chrono::steady_clock::time_point deadline) {
    // Pending messages come first and cost no virtual time; the clock moves only when there is
    // nothing to read.
    if (socket != nullptr)
        if (auto message = socket->next_message(std::chrono::milliseconds(0)))
            return message;
    auto now = clock_.steady_now();
    if (deadline <= now)
        return std::nullopt;
    auto from = std::chrono::duration_cast<std::chrono::milliseconds>(now - origin_).count();
    auto to = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - origin_).count();
    {
        std::unique_lock lock(mutex_);
        // Tested before the horizon, otherwise a stopping session would stand still there and
        // never reach its deadlines.
        if (running_out_.load()) {
            lock.unlock();
            clock_.advance(std::chrono::milliseconds(to - from));
            return std::nullopt;
        }
        if (from >= horizon_ms_) {
            // Time stands still at the horizon; let the loop look at its flags again.
            cv_.wait_for(lock, std::chrono::milliseconds(2));
            return std::nullopt;
        }
        // A deadline beyond the horizon is reached in parts: at 4900 with a deadline of 5020 and a
        // horizon of 5000, this step feeds and advances 100 ms, and the next call stands still.
        to = std::min(to, horizon_ms_);
    }
    // Feeding comes before the clock moves, so the samples of the interval are already there when
    // the session sees the later time.
    if (feed)
        feed(from, to);
    clock_.advance(std::chrono::milliseconds(to - from));
    cv_.notify_all();
    return std::nullopt;
}

void VirtualRun::run_to(std::int64_t ms) {
    std::unique_lock lock(mutex_);
    horizon_ms_ = ms;
    cv_.notify_all();
    // Returns early when time stopped moving because no session is left to move it (it ended). A
    // live session that stands still is only unscheduled (a loaded machine can keep its thread off
    // a core for seconds): that is waited for, up to a bound that only turns a hang into a failure.
    auto last = now_ms();
    auto still = std::chrono::milliseconds(0);
    while (now_ms() < ms) {
        constexpr auto step = std::chrono::milliseconds(100);
        cv_.wait_for(lock, step);
        if (now_ms() != last) {
            last = now_ms();
            still = std::chrono::milliseconds(0);
            continue;
        }
        still += step;
        // Each wake-up without movement counts as 100 ms, so three in a row end the wait once no
        // session is left. A return therefore does not prove that `ms` was reached; now_ms()
        // tells.
        if (still >= std::chrono::milliseconds(sessions_.load() == 0 ? 300 : 120'000))
            return;
    }
}

void VirtualRun::jump(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    clock_.advance(std::chrono::milliseconds(ms));
    // Keeps the horizon from falling behind the clock: a jump of 60000 from 5000, with the horizon
    // also at 5000, puts both at 65000.
    horizon_ms_ = std::max(horizon_ms_, now_ms());
}

// Takes no lock, because run_to and jump call it while holding mutex_.
std::int64_t VirtualRun::now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now() - origin_)
        .count();
}

// The callbacks keep a pointer to this recorder, so it must outlive whoever holds the returned
// events.
transcription::LiveEvents Recorder::events() {
    transcription::LiveEvents events;
    events.emit = [this](std::string_view name, const nlohmann::json& payload) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(name), payload);
    };
    events.log = [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        log_.emplace_back(line);
    };
    return events;
}

std::vector<std::string> Recorder::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<nlohmann::json> Recorder::payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (auto& [n, p] : events_)
        if (n == name)
            out.push_back(p);
    return out;
}

std::vector<std::string> Recorder::warnings() const {
    // No lock here: payloads takes the mutex itself, and locking it twice on one thread would
    // deadlock. A payload without a kind yields an empty string.
    std::vector<std::string> kinds;
    for (auto& p : payloads("capture-warning"))
        kinds.push_back(p.value("kind", ""));
    return kinds;
}

std::vector<std::string> Recorder::states() const {
    std::vector<std::string> states;
    for (auto& p : payloads("capture-state"))
        states.push_back(p.value("state", ""));
    return states;
}

bool Recorder::logged(std::string_view part) const {
    std::lock_guard lock(mutex_);
    for (auto& line : log_)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

std::vector<nlohmann::json> transcript_lines(const transcription::CaptureResult& result) {
    std::vector<nlohmann::json> out;
    std::size_t at = 0;
    const auto& text = result.transcript_jsonl;
    while (at < text.size()) {
        // A last line without a newline is still taken, and a final newline adds no empty entry. A
        // blank or malformed line in between makes parse throw.
        auto end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(nlohmann::json::parse(text.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

std::vector<float> bursts(std::uint32_t rate, std::int64_t from_ms, std::int64_t to_ms,
                          std::int64_t on_ms, std::int64_t off_ms, float amplitude) {
    std::vector<float> out;
    // Sample indices count from the start of the run, not of the call, so neighbouring ranges join
    // without a gap, an overlap or a jump in the tone. At 48000, 100 to 150 ms gives samples 4800
    // up to but not including 7200. An empty or reversed range gives no samples.
    std::int64_t first = from_ms * rate / 1000;
    std::int64_t last = to_ms * rate / 1000;
    out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, last - first)));
    for (std::int64_t i = first; i < last; ++i) {
        std::int64_t ms = i * 1000 / rate;
        bool on = ms % (on_ms + off_ms) < on_ms;
        out.push_back(
            on ? amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * i / rate))
               : 0.0f);
    }
    return out;
}

VirtualCapture::VirtualCapture()
    : mic(std::make_shared<platform::ScriptedDevice>(
          "mic", platform::AudioConfig{platform::SampleFormat::f32, 1, 48000})),
      speakers(std::make_shared<platform::ScriptedDevice>(
          "speakers", platform::AudioConfig{platform::SampleFormat::f32, 2, 48000})) {
    audio.set_input(mic);
    audio.set_output(speakers);
    // Both patterns repeat every 2500 ms from the same start: both sides sound for the first 1000
    // ms, the microphone alone until 1500, then neither.
    run.feed = [this](std::int64_t from, std::int64_t to) {
        mic->feed(bursts(48000, from, to, 1500, 1000));
        speakers->feed(bursts(48000, from, to, 1000, 1500, 0.1f));
    };
}

CaptureDeps VirtualCapture::deps(transcription::LiveEvents events) {
    // Each call of the factory makes another waiter, which counts as a session while it lives. It
    // captures this object, which must outlive the engine.
    return {audio, connector, clock, [this] { return run.waiter(); }, std::move(events)};
}

}  // namespace kivo::capture::testing
