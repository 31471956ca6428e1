#pragma once
// What the webview shell serves to its pages: the embedded asset table, the content security
// policy and the program's identity. The build generates these values
// (desktop/frontend/app_config.h); the shell only reads them.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

// One embedded file. `key` is its path with a leading "/" ("/index.html"); `brotli` is the file's
// content as one brotli stream; `size` is the decompressed length.
struct EmbeddedAsset {
    std::string_view key;
    std::string_view brotli;
    std::size_t size = 0;
};

// A decompressed asset ready to serve.
struct ServedAsset {
    std::string content;
    std::string content_type;  // "text/html; charset=utf-8", "text/javascript; charset=utf-8", ...
};

// The content type of a key by its extension (html, js, css, woff2, svg, md, json, png, ico, txt);
// "application/octet-stream" for anything else.
std::string_view content_type_for(std::string_view key);

// Looks `key` up in `assets` (exact match; "index.html" and "/index.html" name the same entry) and
// decompresses it. nullopt when the key is not in the table; an error when the stored stream is
// damaged.
std::expected<std::optional<ServedAsset>, std::string> load_asset(
    std::span<const EmbeddedAsset> assets, std::string_view key);

struct AppIdentity {
    std::string name;          // "Kivo"
    std::string version;       // "1.46.0"
    std::string identifier;    // "team.kivo.desktop"
    std::string package_name = {};  // "kivo-desktop"
    std::string author = {};        // "Quennovar"
    std::string description = {};   // one line on what the program is, as the desktop's menus show it
};

// The built-in facilities of the bridge a window may use, by the capability names the application
// configuration grants ("plugin:event|listen", "plugin:app|version", "plugin:opener|open_url",
// ...).
struct Capability {
    std::vector<std::string> windows;      // labels the capability applies to
    std::vector<std::string> permissions;  // "plugin:<group>|<command>"

    bool grants(std::string_view window, std::string_view permission) const;
};

struct WebContent {
    std::span<const EmbeddedAsset> assets;
    // The whole Content-Security-Policy header value sent with every page, script hashes included.
    std::string content_security_policy;
    // "sha256-<base64>" of every script asset (without quotes).
    std::vector<std::string> script_hashes;
    Capability capability;
    // The origin of the Kivo service the pages reach ("https://localhost:8443" in a development
    // build).
    std::string service_origin;
};

// A development certificate the web view trusts for one host: the local service stand-in's
// self-signed certificate.
struct DevTrustedCertificate {
    std::string file;  // PEM
    std::string host;  // "localhost"
};

// The host of `url` (an origin or a whole link), lower-cased and without IPv6 brackets, when it is
// an https address on a loopback host (localhost, 127.0.0.0/8, ::1); nullopt otherwise.
std::optional<std::string> loopback_https_host(std::string_view url);

// The certificate a development run asks the web view to trust (`file`, from KIVO_DEV_TRUSTED_CERT)
// for the service's host, only when `service_origin` is an https origin on a loopback host
// (localhost, 127.0.0.0/8, ::1). nullopt otherwise: a build pointed at a real service never trusts
// a certificate the environment names.
std::optional<DevTrustedCertificate> dev_trusted_certificate(std::string_view service_origin,
                                                             const char* file);

}  // namespace kivo::platform
