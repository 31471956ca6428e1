// A recording in a process of its own, for the end-to-end test that stops the whole process
// (SIGSTOP, what a laptop's sleep does) mid-recording: records through PulseAudio to the realtime
// service at argv[1]; prints "live" once recording, records until a line arrives on standard input,
// then prints each transcript line and "end". Capture log lines, events ("event NAME PAYLOAD") and,
// at the end, the recording's diagnostics ("diagnostics {...}") go to standard error.

#include <cstdio>
#include <iostream>
#include <string>

#include "desktop/capture/capture.h"
#include "desktop/transcription/capture_result.h"
#include "desktop/transcription/realtime_link.h"
#include "platform/audio.h"

int main(int argc, char** argv) {
    using namespace kivo;
    if (argc < 2) {
        std::fprintf(stderr, "usage: capture_probe WS_URL\n");
        return 2;
    }
    transcription::LiveEvents events{
        [](std::string_view name, const nlohmann::ordered_json& payload) {
            std::fprintf(stderr, "event %.*s %s\n", static_cast<int>(name.size()), name.data(),
                         payload.dump().c_str());
        },
        [](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        }};
    auto engine = capture::make_desktop_capture(std::move(events));
    transcription::SessionConfig session;
    session.value = "ek_test";
    session.model = "gpt-4o-transcribe";
    session.ws_url = argv[1];
    session.meeting_link = true;
    auto started = engine->start(session);
    if (!started) {
        std::printf("failed %s\n", started.error().c_str());
        return 1;
    }
    std::printf("live\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    auto result = engine->stop();
    if (!result) {
        std::printf("failed %s\nend\n", result.error().c_str());
        return 1;
    }
    if (result->diagnostics)
        std::fprintf(stderr, "diagnostics %s\n",
                     transcription::serialize_capture_diagnostics(*result->diagnostics).c_str());
    std::printf("%s\nend\n", result->transcript_jsonl.c_str());
    std::fflush(stdout);
    return 0;
}
