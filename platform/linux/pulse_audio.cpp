// The audio layer over the PulseAudio client API (PipeWire serves the same API). One connection per
// process, run by a main loop thread that collects audio once every two mixer periods, or by the
// recording's own thread once it has taken collection over (pulse_loop.h); the server names its
// current default source and sink at each query. Input streams record from the default source,
// loopback streams from the monitor source of the default sink. Streams are made with DONT_MOVE so
// that a device that goes away fails its stream (the capture session reopens on the new default)
// instead of being moved silently to another device.

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/audio.h"
#include "platform/linux/pulse_loop.h"

namespace kivo::platform {

const char* sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::i8:
            return "i8";
        case SampleFormat::i16:
            return "i16";
        case SampleFormat::i32:
            return "i32";
        case SampleFormat::i64:
            return "i64";
        case SampleFormat::u8:
            return "u8";
        case SampleFormat::u16:
            return "u16";
        case SampleFormat::u32:
            return "u32";
        case SampleFormat::f32:
            return "f32";
        case SampleFormat::f64:
            return "f64";
    }
    return "unknown";
}

namespace {

class NoCollector final : public AudioCollector {
  public:
    void collect() override {}
};

// How often recorded audio is taken from the server: every other one of the mixer's 120 ms ticks
// once the recording collects on its own clock, and on the audio thread's timer before that.
// Collecting more often only makes the server signal more often; the mixer absorbs the extra
// delay, and live transcription lines come at most this much later.
constexpr std::chrono::milliseconds kCollectPeriod{240};

// The server's formats as the layer names them. Formats the layer cannot name (24-bit, big-endian,
// companded) are offered as f32, which the server converts to.
SampleFormat from_pulse(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_U8:
            return SampleFormat::u8;
        case PA_SAMPLE_S16LE:
            return SampleFormat::i16;
        case PA_SAMPLE_S32LE:
            return SampleFormat::i32;
        case PA_SAMPLE_FLOAT32LE:
            return SampleFormat::f32;
        default:
            return SampleFormat::f32;
    }
}

std::optional<pa_sample_format_t> to_pulse(SampleFormat format) {
    switch (format) {
        case SampleFormat::u8:
            return PA_SAMPLE_U8;
        case SampleFormat::i16:
            return PA_SAMPLE_S16LE;
        case SampleFormat::i32:
            return PA_SAMPLE_S32LE;
        case SampleFormat::f32:
            return PA_SAMPLE_FLOAT32LE;
        default:
            return std::nullopt;
    }
}

// One connection to the server: its main loop thread, its context, and the default device names
// as the server last announced them. Shared by the host and every stream made on it, so that a
// stream outlives a reconnect of the host.
class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ~Connection() {
        {
            Lock lock(loop_);
            if (context_ != nullptr) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
            }
        }
        // The loop's destructor stops its thread.
    }

    std::expected<void, std::string> connect() {
        if (auto started = loop_.start(); !started)
            return started;
        Lock lock(loop_);
        context_ = pa_context_new(loop_.api(), "Kivo");
        if (context_ == nullptr)
            return std::unexpected(std::string("could not create the PulseAudio context"));
        pa_context_set_state_callback(context_, &Connection::on_context_state, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return std::unexpected(std::string(pa_strerror(pa_context_errno(context_))));
        for (;;) {
            auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state))
                return std::unexpected(std::string(pa_strerror(pa_context_errno(context_))));
            loop_.wait();
        }
        return {};
    }

    bool alive() const {
        Lock lock(loop_);
        return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    struct SourceFacts {
        std::string name;
        AudioConfig config;
        std::string description;
    };

    // The server resolves these names to the current default device at each query. A copy kept
    // from change events would be stale just when it matters: when a device goes away the server
    // moves the default and kills the stream at once, and the reopen would look up the old device
    // while the change event's answer is still on its way.
    static constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";
    static constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

    // The facts of a source, waiting for the server's answer.
    std::expected<SourceFacts, std::string> source(const std::string& name) {
        Lock lock(loop_);
        struct Query {
            Connection* self;
            bool done = false;
            std::optional<SourceFacts> facts;
        } query{this, false, std::nullopt};
        auto* op = pa_context_get_source_info_by_name(
            context_, name.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* data) {
                auto* q = static_cast<Query*>(data);
                if (eol != 0 || info == nullptr) {
                    q->done = true;
                    q->self->loop_.signal();
                    return;
                }
                SourceFacts facts;
                facts.name = info->name != nullptr ? info->name : "";
                facts.config.format = from_pulse(info->sample_spec.format);
                facts.config.channels = info->sample_spec.channels;
                facts.config.rate = info->sample_spec.rate;
                facts.description = info->description != nullptr ? info->description : "";
                q->facts = facts;
            },
            &query);
        if (!wait_locked(op, query.done))
            return std::unexpected(std::string("the audio server went away"));
        if (!query.facts)
            return std::unexpected("no such device: " + name);
        return *query.facts;
    }

    struct SinkNames {
        std::string name;
        std::string monitor;
    };

    // A sink's own name and its monitor source, waiting for the server's answer.
    std::expected<SinkNames, std::string> sink(const std::string& name) {
        Lock lock(loop_);
        struct Query {
            Connection* self;
            bool done = false;
            std::optional<SinkNames> names;
        } query{this, false, std::nullopt};
        auto* op = pa_context_get_sink_info_by_name(
            context_, name.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                auto* q = static_cast<Query*>(data);
                if (eol != 0 || info == nullptr) {
                    q->done = true;
                    q->self->loop_.signal();
                    return;
                }
                if (info->name != nullptr && info->monitor_source_name != nullptr)
                    q->names = SinkNames{info->name, info->monitor_source_name};
            },
            &query);
        if (!wait_locked(op, query.done))
            return std::unexpected(std::string("the audio server went away"));
        if (!query.names)
            return std::unexpected("no such device: " + name);
        return *query.names;
    }

    PulseLoop& loop() { return loop_; }
    pa_context* context() const { return context_; }

    class Lock {
      public:
        explicit Lock(PulseLoop& loop) : loop_(loop) { loop_.lock(); }
        ~Lock() { loop_.unlock(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        PulseLoop& loop_;
    };

    // Waits (main loop locked) until `done` is set by the operation's callback. False when the
    // operation could not start or the context failed meanwhile.
    bool wait_locked(pa_operation* op, const bool& done) {
        if (op == nullptr)
            return false;
        while (!done) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                pa_operation_cancel(op);
                pa_operation_unref(op);
                return false;
            }
            loop_.wait();
        }
        pa_operation_unref(op);
        return true;
    }

  private:
    static void on_context_state(pa_context*, void* data) {
        auto* self = static_cast<Connection*>(data);
        self->loop_.signal();
    }

    mutable PulseLoop loop_{kCollectPeriod};
    pa_context* context_ = nullptr;
};

// A record stream on one source. Callbacks run with the loop locked (on whichever thread runs it),
// so the destructor, which takes the same lock, never overlaps one.
class PulseStream final : public AudioStream {
  public:
    PulseStream(std::shared_ptr<Connection> connection, AudioCallbacks callbacks,
                AudioConfig config)
        : connection_(std::move(connection)), callbacks_(std::move(callbacks)), config_(config) {}

    ~PulseStream() override {
        Connection::Lock lock(connection_->loop());
        if (stream_ != nullptr) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
    }

    std::expected<void, std::string> open(const std::string& source) {
        auto format = to_pulse(config_.format);
        if (!format)
            return std::unexpected(std::string("unsupported sample format: ") +
                                   sample_format_name(config_.format));
        pa_sample_spec spec{*format, config_.rate, static_cast<std::uint8_t>(config_.channels)};
        if (pa_sample_spec_valid(&spec) == 0)
            return std::unexpected(
                std::string("the sample format, rate or channel count is not valid"));
        Connection::Lock lock(connection_->loop());
        stream_ = pa_stream_new(connection_->context(), "Kivo capture", &spec, nullptr);
        if (stream_ == nullptr)
            return std::unexpected(
                std::string(pa_strerror(pa_context_errno(connection_->context()))));
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_buffer_attr attr{};
        // The server keeps at most half a second for a client that stopped reading (a process
        // stopped while the laptop sleeps), so stale audio does not pile up ahead of the clock.
        attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(500'000, &spec));
        // Blocks of the collection period: smaller ones would only wake the server more often.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(
            std::chrono::duration_cast<std::chrono::microseconds>(kCollectPeriod).count(), &spec));
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_START_CORKED);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
            return std::unexpected(
                std::string(pa_strerror(pa_context_errno(connection_->context()))));
        for (;;) {
            auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state))
                return std::unexpected(
                    std::string(pa_strerror(pa_context_errno(connection_->context()))));
            connection_->loop().wait();
        }
        ready_ = true;
        return {};
    }

    std::expected<void, std::string> play() override { return cork(false); }
    std::expected<void, std::string> pause() override { return cork(true); }

  private:
    std::expected<void, std::string> cork(bool on) {
        Connection::Lock lock(connection_->loop());
        if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY)
            return std::unexpected(std::string("the stream is not running"));
        struct Done {
            bool done = false;
            int success = 0;
            PulseLoop* loop;
        } done{false, 0, &connection_->loop()};
        auto* op = pa_stream_cork(
            stream_, on ? 1 : 0,
            [](pa_stream*, int success, void* data) {
                auto* d = static_cast<Done*>(data);
                d->success = success;
                d->done = true;
                d->loop->signal();
            },
            &done);
        if (!connection_->wait_locked(op, done.done) || done.success == 0)
            return std::unexpected(
                std::string(pa_strerror(pa_context_errno(connection_->context()))));
        return {};
    }

    static void on_state(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        auto state = pa_stream_get_state(stream);
        if (self->ready_ && !PA_STREAM_IS_GOOD(state) && !self->failed_) {
            self->failed_ = true;
            if (self->callbacks_.error)
                self->callbacks_.error(state == PA_STREAM_TERMINATED
                                           ? std::string("the device was removed")
                                           : std::string(pa_strerror(
                                                 pa_context_errno(pa_stream_get_context(stream)))));
        }
        self->connection_->loop().signal();
    }

    static void on_read(pa_stream* stream, std::size_t, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        for (;;) {
            const void* bytes = nullptr;
            std::size_t length = 0;
            if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0)
                return;
            if (bytes != nullptr && self->callbacks_.data) {
                AudioBlock block;
                block.data = bytes;
                block.format = self->config_.format;
                block.channels = self->config_.channels;
                std::size_t width = self->config_.format == SampleFormat::u8    ? 1
                                    : self->config_.format == SampleFormat::i16 ? 2
                                                                                : 4;
                block.samples = length / width;
                self->callbacks_.data(block);
            }
            pa_stream_drop(stream);
        }
    }

    std::shared_ptr<Connection> connection_;
    AudioCallbacks callbacks_;
    AudioConfig config_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
    bool failed_ = false;
};

class PulseDevice final : public AudioDevice {
  public:
    PulseDevice(std::shared_ptr<Connection> connection, std::string name, std::string source)
        : connection_(std::move(connection)), name_(std::move(name)), source_(std::move(source)) {}

    std::expected<std::string, std::string> name() const override { return name_; }

    std::expected<AudioConfig, std::string> default_config() const override {
        auto facts = connection_->source(source_);
        if (!facts)
            return std::unexpected(facts.error());
        return facts->config;
    }

    std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
        const AudioConfig& config, AudioCallbacks callbacks) override {
        auto stream = std::make_unique<PulseStream>(connection_, std::move(callbacks), config);
        auto opened = stream->open(source_);
        if (!opened)
            return std::unexpected(opened.error());
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

  private:
    std::shared_ptr<Connection> connection_;
    std::string name_;
    std::string source_;
};

// The connection's loop parked and collected on the recording's thread while this lives.
class PulseCollector final : public AudioCollector {
  public:
    explicit PulseCollector(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)) {
        connection_->loop().hand_over();
    }
    ~PulseCollector() override { connection_->loop().take_back(); }
    PulseCollector(const PulseCollector&) = delete;
    PulseCollector& operator=(const PulseCollector&) = delete;

    void collect() override { connection_->loop().collect(); }

  private:
    std::shared_ptr<Connection> connection_;
};

class PulseHost final : public AudioHost {
  public:
    std::string host_name() const override { return "PulseAudio"; }

    bool answers() override { return connected() != nullptr; }

    std::unique_ptr<AudioDevice> default_input_device() override {
        auto connection = connected();
        if (!connection)
            return nullptr;
        auto source = connection->source(Connection::kDefaultSource);
        if (!source || source->name.empty())
            return nullptr;
        return std::make_unique<PulseDevice>(connection, source->name, source->name);
    }

    std::unique_ptr<AudioDevice> default_output_device() override {
        auto connection = connected();
        if (!connection)
            return nullptr;
        auto sink = connection->sink(Connection::kDefaultSink);
        if (!sink)
            return nullptr;
        return std::make_unique<PulseDevice>(connection, sink->name, sink->monitor);
    }

    // Collection on the streams' connection. Should the server go away meanwhile, streams opened
    // on the new connection are collected by its own thread.
    std::unique_ptr<AudioCollector> collect_here() override {
        auto connection = connected();
        if (!connection)
            return AudioHost::collect_here();
        return std::make_unique<PulseCollector>(std::move(connection));
    }

  private:
    // The live connection, made again when the server went away.
    std::shared_ptr<Connection> connected() {
        std::lock_guard lock(mutex_);
        if (connection_ && connection_->alive())
            return connection_;
        connection_.reset();
        auto fresh = std::make_shared<Connection>();
        if (!fresh->connect())
            return nullptr;
        connection_ = fresh;
        return connection_;
    }

    std::mutex mutex_;
    std::shared_ptr<Connection> connection_;
};

}  // namespace

std::unique_ptr<AudioCollector> AudioHost::collect_here() {
    return std::make_unique<NoCollector>();
}

AudioHost& pulse_audio_host() {
    static PulseHost host;
    return host;
}

}  // namespace kivo::platform
