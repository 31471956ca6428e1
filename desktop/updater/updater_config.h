#pragma once
// The updater's settings: the deployment values the self-update service is built from. They live
// here as one table of settings taken from the build's application configuration (tests hand in
// others), never as constants inside the code that uses them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/self_update.h"

namespace kivo::updater {

struct UpdaterSettings {
    // The service's web origin: the feed, the sign-in pages and the service API share it.
    std::string service_origin;
    // The feed addresses (the origin followed by "/download/windows/latest.json").
    std::vector<std::string> endpoints;
    // The text of the release key's minisign public-key file, encoded in base64 (152 characters).
    std::string public_key;
    // The running program's version, as the application configuration names it.
    std::string app_version;
    // Limits of the feed and package transfers.
    platform::FetchLimits feed_limits{};
    platform::FetchLimits package_limits = platform::SelfUpdateConfig{}.package_limits;
    // Extra trusted certificate for a test server; the system's store otherwise.
    std::optional<std::filesystem::path> ca_file;
};

// The release settings: the feed origin and the public key of the build's application configuration
// (desktop/frontend/app_config.h), the running version of the build.
UpdaterSettings release_updater_settings();

// The host of the service's web origin ("kivo.team"), named in member-facing sentences.
std::string service_host(const UpdaterSettings& settings);

// The self-update service's configuration for the program in `app_dir`.
platform::SelfUpdateConfig self_update_config(const UpdaterSettings& settings,
                                              const std::filesystem::path& app_dir,
                                              platform::Clock* clock);

}  // namespace kivo::updater
