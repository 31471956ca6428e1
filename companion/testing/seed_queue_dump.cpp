// Prints the seeds of one queue folder, as the desktop program lists them, one JSON text per line:
// {"id":...,"seed":{...}}. Used by the companion's MCP client test.

#include <iostream>

#include "desktop/stories/seed_queue.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kivo_seed_queue_dump <queue folder>\n";
        return 2;
    }
    for (const auto& queued : kivo::stories::list_seed_queue(argv[1]))
        std::cout << "{\"id\":\"" << queued.id << "\",\"seed\":" << kivo::stories::seed_json_text(queued.seed) << "}\n";
    return 0;
}
