/*
 * Writes bridge values as script text and delivers one answer per call: resolve and reject both go
 * through answer, which works on the slot that copies share.
 */
#include "platform/shell.h"

#include <atomic>
#include <mutex>

namespace kivo::platform {

struct Responder::Slot {
    std::atomic<bool> answered{false};
    Sink sink;
};

Responder::Responder(Sink sink) : slot_(std::make_shared<Slot>()) {
    slot_->sink = std::move(sink);
}

std::string bridge_text(const BridgeValue& value) {
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

void Responder::answer(std::expected<BridgeValue, std::string> result) const {
    // The exchange lets exactly one of several racing threads through to the sink.
    if (!slot_ || slot_->answered.exchange(true))
        return;
    auto sink = std::move(slot_->sink);
    if (sink)
        sink(std::move(result));
}

void Responder::resolve(BridgeValue value) const {
    answer(std::move(value));
}

void Responder::reject(std::string error) const {
    answer(std::unexpected(std::move(error)));
}

// Can be true before the sink has run, since answer sets the flag first.
bool Responder::answered() const {
    return slot_ && slot_->answered.load();
}

}  // namespace kivo::platform
