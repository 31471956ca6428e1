#pragma once
// The embedded application configuration, generated at build time from the files in this folder:
// identity, the main window, the asset table with its content security policy and script hashes,
// the capability of the bridge's built-in facilities, the link scheme and the deployment values.
// Link kivo_app_config.

#include <string>
#include <vector>

#include "platform/shell.h"
#include "platform/web_content.h"

namespace kivo::frontend {

// Values that differ between deployments; set when the program is built (CMake cache variables
// KIVO_SERVICE_ORIGIN, KIVO_SPEECH_ORIGIN, KIVO_UPDATE_PUBLIC_KEY), defaulting to the local service
// stand-in.
struct Deployment {
    std::string service_origin;     // "https://localhost:8443"
    std::string speech_origin;      // "wss://localhost:8443"
    std::string update_endpoint;    // service_origin + "/download/windows/latest.json"
    std::string update_public_key;  // base64 of a minisign public-key file
};

struct AppConfig {
    platform::AppIdentity identity;       // "Kivo", "1.46.0", "team.kivo.desktop", "kivo-desktop", ...
    platform::WindowOptions main_window;  // "main", "index.html", "Kivo", 1360x860, min 760x560
    // The commands the pages of the windows made at run time may invoke (the main window: all).
    platform::CommandAllowList recorder_commands;
    platform::CommandAllowList call_banner_commands;
    platform::WebContent content;                // assets, CSP with the script hashes, capability
    std::vector<std::string> deep_link_schemes;  // {"kivo-desktop"}
    std::string companion_binary = "kivo-desktop-mcp";
    Deployment deployment;
};

// The deployment values alone: cheap (no asset table), for code that needs only these, such as the
// updater's release settings.
Deployment build_deployment();

// Builds the configuration from the embedded tables. Cannot fail; the asset table itself is static
// data and lives for the whole program.
AppConfig build_app_config();

}  // namespace kivo::frontend
