// kivo-desktop-mcp: started by coding agents as an MCP server and as Claude Code's Stop hook.

#include <signal.h>

#include <string>
#include <vector>

#include "companion/companion.h"

int main(int argc, char** argv) {
    // A client that goes away must not kill the server mid-reply: writes then fail with EPIPE and
    // the server ends with exit code 1 instead.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return kivo::companion::companion_main(args);
}
