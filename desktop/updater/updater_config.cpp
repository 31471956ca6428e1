#include "desktop/updater/updater_config.h"

#include "desktop/frontend/app_config.h"

#ifndef KIVO_APP_VERSION
#define KIVO_APP_VERSION "0.0.0"
#endif

namespace kivo::updater {

UpdaterSettings release_updater_settings() {
    // The deployment values come from the build's application configuration, the one place they
    // are set (KIVO_SERVICE_ORIGIN, KIVO_UPDATE_PUBLIC_KEY). A build without a public key does not
    // check for updates at all: it schedules no check, and a check the member asks for answers
    // that the build has no release key.
    auto deployment = frontend::build_deployment();
    UpdaterSettings settings;
    settings.service_origin = deployment.service_origin;
    settings.endpoints = {deployment.update_endpoint};
    settings.public_key = deployment.update_public_key;
    settings.app_version = KIVO_APP_VERSION;
    return settings;
}

std::string service_host(const UpdaterSettings& settings) {
    std::string_view origin = settings.service_origin;
    if (auto scheme = origin.find("://"); scheme != std::string_view::npos)
        origin.remove_prefix(scheme + 3);
    origin = origin.substr(0, origin.find('/'));
    if (!origin.starts_with('[')) {
        if (auto port = origin.find(':'); port != std::string_view::npos)
            origin = origin.substr(0, port);
    } else if (auto close = origin.find(']'); close != std::string_view::npos) {
        origin = origin.substr(0, close + 1);
    }
    return std::string(origin);
}

platform::SelfUpdateConfig self_update_config(const UpdaterSettings& settings,
                                              const std::filesystem::path& app_dir,
                                              platform::Clock* clock) {
    platform::SelfUpdateConfig config;
    config.endpoints = settings.endpoints;
    config.public_key = settings.public_key;
    config.current_version = settings.app_version;
    config.app_dir = app_dir;
    config.feed_limits = settings.feed_limits;
    config.package_limits = settings.package_limits;
    config.ca_file = settings.ca_file;
    config.clock = clock;
    return config;
}

}  // namespace kivo::updater
