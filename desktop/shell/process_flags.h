#pragma once
// Process-wide flags and counters shared by commands, window and run-event handlers, background
// threads and the updater. All start false or 0 and are never persisted. Every access is a
// sequentially consistent atomic operation; no lock is held across them.

#include <atomic>
#include <cstdint>

namespace kivo::capture {
class CaptureEngine;
}

namespace kivo::shell {

struct ProcessFlags {
    // A stopped take or open notes are not yet saved by the front end.
    std::atomic<bool> capture_unsaved{false};
    // A capture the backend kept for a page that could not save it is only in memory: the capture
    // store refused it, and it is tried again until the store takes it.
    std::atomic<bool> capture_held{false};
    // A capture start or stop is in flight (set before the engine call, cleared after it returns).
    std::atomic<bool> capture_active{false};
    // A quit waits for the front end to save.
    std::atomic<bool> quit_pending{false};
    // Exit without asking; nothing clears it.
    std::atomic<bool> quit_forced{false};
    // The system asked the program to end (a logout's SIGTERM, a closed terminal, Ctrl+C): every
    // path of the quit ends it within the watchdog's time, keeping what the store refuses in the
    // second place; nothing clears it.
    std::atomic<bool> ended_by_system{false};
    // The global new-note shortcut was registered.
    std::atomic<bool> new_note_hotkey_live{false};
    // Generations: delayed work remembers the value it started with and acts only while it is
    // unchanged. Compared for equality, never for order.
    std::atomic<std::uint64_t> quit_generation{0};
    std::atomic<std::uint64_t> ask_generation{0};
    std::atomic<std::uint64_t> prompt_generation{0};
    std::atomic<std::uint64_t> hover_generation{0};
};

// The one set of flags of this process.
ProcessFlags& process_flags();

// Whether quitting or installing an update now would lose work: not forced, and unsaved notes (the
// page's or a held capture), a recording, or a capture start or stop in flight. Reads the values in
// that order.
bool notes_busy(const ProcessFlags& flags, const capture::CaptureEngine& engine);

}  // namespace kivo::shell
