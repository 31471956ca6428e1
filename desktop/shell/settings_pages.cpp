/*
 * Opens a desktop settings program by going through a short ordered list for the requested page
 * and spawning the first one found on PATH. The open method makes the choice; start_detached does
 * the spawn and hands the child to a waiting thread, so the caller has its answer while the
 * settings window is still up. A failed spawn is returned as the error, and later candidates are
 * tried only when a program is not found.
 */
#include "desktop/shell/settings_pages.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace kivo::shell {

namespace {

struct Candidate {
    const char* program;
    std::vector<std::string> args;
};

std::vector<Candidate> candidates(SettingsPage page) {
    if (page == SettingsPage::sound_input)
        return {{"gnome-control-center", {"sound"}}, {"pavucontrol", {"--tab=4"}}};
    return {{"gnome-session-properties", {}}, {"gnome-tweaks", {}}};
}

std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) {
    // The child sees its bare file name as argv[0], so /usr/bin/pavucontrol runs with
    // "pavucontrol", "--tab=4".
    std::vector<std::string> argv_text{program.filename().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_text, so it must stay alive and unchanged until posix_spawn
    // returns; iterating by value would leave them dangling.
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so the message is built from rc and not from
    // errno.
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        return std::unexpected(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) +
                               ")");
    // The settings window lives as long as the member keeps it; reap it whenever it ends.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace

std::expected<void, std::string> DesktopSettingsPages::open(SettingsPage page) {
    std::string path_list = env_("PATH").value_or("");
    for (const auto& candidate : candidates(page)) {
        if (auto program = platform::find_program(candidate.program, path_list))
            return start_detached(*program, candidate.args);
    }
    return std::unexpected(
        page == SettingsPage::sound_input
            ? std::string("No sound settings program was found on this desktop.")
            : std::string("No start-up apps settings program was found on this desktop."));
}

}  // namespace kivo::shell
