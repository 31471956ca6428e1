#pragma once
// The program's start: builds the platform services, the application and its subsystems in their
// fixed order, and runs the event loop. A second launch hands its command line to the running
// program and ends at once.

namespace kivo {

// Does not return: the process ends from inside the event loop with the exit code it was asked for.
[[noreturn]] void run(int argc, char** argv);

}  // namespace kivo
