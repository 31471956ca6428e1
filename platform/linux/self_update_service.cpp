// The self-update service: the feed, the download into a private temporary folder, the signature
// check and the install, put together behind the SelfUpdater interface.

#include <fmt/format.h>
#include <stdlib.h>

#include "platform/self_update.h"

namespace kivo::platform {

namespace {

// Finds, downloads, verifies and installs updates for one configured program. make_self_updater
// validates the configuration once and hands back the updater; check then turns a feed into an
// AvailableUpdate, download fetches and verifies its package, and install passes the verified file
// on to install_package. The configuration and the public key are set at construction and only
// read afterwards. Each step reports trouble as an UpdateError whose kind tells feed, network,
// signature and file problems apart.
UpdateError signature_error(std::string message) {
    return UpdateError{UpdateError::Kind::signature, std::move(message), false};
}

class LinuxSelfUpdater final : public SelfUpdater {
  public:
    LinuxSelfUpdater(SelfUpdateConfig config, MinisignPublicKey key)
        : config_(std::move(config)), key_(key) {}

    // Tries the endpoints in order. One that can't be fetched or parsed is skipped, but the first
    // readable feed decides, even when it offers nothing newer. An empty optional means up to
    // date; if no feed was readable, the error of the last one tried is returned.
    std::expected<std::optional<AvailableUpdate>, UpdateError> check() override {
        std::optional<UpdateError> last;
        for (const auto& endpoint : config_.endpoints) {
            auto body = fetch_text(endpoint, options(config_.feed_limits));
            if (!body) {
                last = body.error();
                continue;
            }
            // Only a feed that offers a newer version must name a package for this platform.
            auto manifest = parse_release_manifest(*body, config_.platform, false);
            if (!manifest) {
                last = UpdateError{UpdateError::Kind::feed, manifest.error(), false};
                continue;
            }
            if (!is_newer_version(manifest->version, config_.current_version))
                return std::optional<AvailableUpdate>{};
            // The same text is parsed again, now requiring a package for this platform. A newer
            // version without one is an error at once and doesn't lead to the next endpoint.
            manifest = parse_release_manifest(*body, config_.platform, true);
            if (!manifest)
                return std::unexpected(
                    UpdateError{UpdateError::Kind::feed, manifest.error(), false});
            // The address comes from the feed, so it is checked here as well as the configured
            // endpoints; the caller learns of it before any download.
            if (!is_allowed_update_url(manifest->url))
                return std::unexpected(UpdateError{
                    UpdateError::Kind::feed,
                    "the update feed names a package that is not at an https address", false});
            AvailableUpdate update;
            update.version = manifest->version;
            // Notes stay unset when the feed has none, so callers can tell that there is nothing
            // to show.
            if (!manifest->notes.empty())
                update.notes = manifest->notes;
            update.url = manifest->url;
            update.signature = manifest->signature;
            return std::optional<AvailableUpdate>{std::move(update)};
        }
        if (!last)
            last = UpdateError{UpdateError::Kind::feed, "no update feed is configured", false};
        return std::unexpected(*last);
    }

    std::expected<std::unique_ptr<DownloadedPackage>, UpdateError> download(
        const AvailableUpdate& update) override {
        // Checked first, so an unsigned update costs neither a folder nor a download.
        if (update.signature.empty())
            return std::unexpected(signature_error("the update package is not signed"));
        fs_path_result folder = make_private_folder();
        if (!folder)
            return std::unexpected(folder.error());
        auto file = *folder / "package.zip";
        auto size = fetch_to_file(update.url, file, options(config_.package_limits));
        if (!size) {
            std::error_code ignored;
            // This removes only an empty folder, which is enough because fetch_to_file leaves no
            // file behind when it fails.
            std::filesystem::remove(*folder, ignored);
            return std::unexpected(size.error());
        }
        // Built before the check because verify takes the package; the caller receives it only if
        // the signature matches.
        auto package = std::make_unique<DownloadedPackage>(*folder, file, *size);
        if (auto verified = verify(update, *package); !verified)
            return std::unexpected(verified.error());
        return package;
    }

    // The feed carries the signature file as base64. It is decoded to minisign text, which is then
    // checked with the configured key against the package as it lies on disk. All failures come
    // back with the signature kind.
    std::expected<void, UpdateError> verify(const AvailableUpdate& update,
                                            const DownloadedPackage& package) override {
        if (update.signature.empty())
            return std::unexpected(signature_error("the update package is not signed"));
        auto text = base64_decode(update.signature);
        if (!text)
            return std::unexpected(signature_error("the update signature is not base64 text"));
        if (auto checked = verify_minisign_file(key_, *text, package.path()); !checked)
            return std::unexpected(signature_error(checked.error()));
        return {};
    }

    std::expected<void, UpdateError> install(const AvailableUpdate&,
                                             const DownloadedPackage& package) override {
        return install_package(package.path(), config_.app_dir);
    }

  private:
    using fs_path_result = std::expected<std::filesystem::path, UpdateError>;

    // Feed and package transfers share the certificate file and the clock and differ only in their
    // limits.
    FetchOptions options(const FetchLimits& limits) const {
        FetchOptions options;
        options.limits = limits;
        options.ca_file = config_.ca_file;
        options.clock = config_.clock;
        return options;
    }

    // mkdtemp creates a new folder with a unique name and mode 0700, so other users can't enter it
    // or prepare it in advance.
    fs_path_result make_private_folder() const {
        std::filesystem::path root = config_.temp_root;
        // An empty temp_root means the system's temporary folder, or /tmp if that can't be
        // determined.
        if (root.empty()) {
            std::error_code ec;
            root = std::filesystem::temp_directory_path(ec);
            if (ec)
                root = "/tmp";
        }
        std::string pattern = (root / "kivo-update-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            // Saved before the message is built, because the allocations there may change errno.
            int err = errno;
            return std::unexpected(UpdateError{
                UpdateError::Kind::io,
                fmt::format("couldn't make a folder for the download: {}", std::strerror(err)),
                err == EACCES || err == EPERM});
        }
        return std::filesystem::path(pattern);
    }

    SelfUpdateConfig config_;
    MinisignPublicKey key_;
};

}  // namespace

// Settles configuration errors before an updater exists: the key, at least one endpoint, an
// allowed address for each, and a version number that parses. The first problem found is the one
// returned.
std::expected<std::unique_ptr<SelfUpdater>, UpdateError> make_self_updater(
    SelfUpdateConfig config) {
    auto key = decode_configured_public_key(config.public_key);
    if (!key)
        return std::unexpected(UpdateError{UpdateError::Kind::signature, key.error(), false});
    if (config.endpoints.empty())
        return std::unexpected(
            UpdateError{UpdateError::Kind::feed, "no update feed is configured", false});
    for (const auto& endpoint : config.endpoints)
        if (!is_allowed_update_url(endpoint))
            return std::unexpected(
                UpdateError{UpdateError::Kind::feed,
                            "the update feed " + endpoint + " is not an https address", false});
    // check compares every feed with this version, so one that can't be parsed is refused here and
    // not at the first comparison.
    if (!parse_version(config.current_version))
        return std::unexpected(UpdateError{
            UpdateError::Kind::feed,
            "the running version \"" + config.current_version + "\" is not a version number",
            false});
    return std::make_unique<LinuxSelfUpdater>(std::move(config), *key);
}

}  // namespace kivo::platform
