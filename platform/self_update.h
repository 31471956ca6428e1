#pragma once
// The self-update service: fetches the release manifest, compares versions, downloads a package,
// checks its minisign signature against the configured public key, installs it over the program's
// own folder and starts the program again.
//
// The pure pieces (versions, the manifest, minisign) live in self_update.cpp; the network, the
// install step and the relaunch are Linux code under platform/linux/.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace kivo::platform {

// What went wrong in the service, with a display text for log lines.
struct UpdateError {
    enum class Kind {
        network,    // no connection, a bad status, a stall, an overlong transfer
        feed,       // the manifest is not one we understand
        too_large,  // the feed or the package is bigger than its cap
        signature,  // missing, malformed or not made with the configured key
        io,         // reading or writing files
    };
    Kind kind = Kind::io;
    std::string message;
    // The operating system refused access to a file (or the folder is not ours to replace).
    bool permission_denied = false;
};

// ---- versions ----------------------------------------------------------------------------------

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers after "-"
};

// "1.46.0", "v1.47.0-beta.2", "1.47.0+build.7" (build metadata is ignored). None for anything else.
std::optional<Version> parse_version(std::string_view text);
// Semantic-versioning precedence: negative, zero or positive like strcmp.
int compare_versions(const Version& a, const Version& b);
// True when `candidate` is a valid version strictly newer than `current`.
bool is_newer_version(std::string_view candidate, std::string_view current);

// ---- the release manifest ----------------------------------------------------------------------

// One release as the feed describes it for this machine's platform.
struct ReleaseManifest {
    std::string version;
    std::string notes;                    // empty when the feed has none
    std::optional<std::string> pub_date;  // kept as written; not used
    std::string url;                      // the package for this platform
    std::string signature;                // base64 of the package's minisign signature file
};

// The manifest's platform key for this machine: "linux-x86_64", "linux-aarch64", ...
std::string release_platform_key();

// Reads the manifest's JSON. `platform` picks the package entry; an entry that is missing is an
// error only when `need_package` (a feed that offers nothing newer need not list our platform).
std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view json,
                                                                   std::string_view platform,
                                                                   bool need_package = true);

// ---- minisign ----------------------------------------------------------------------------------

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The text of a minisign public-key file (comment line and key line), or the bare key line.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// The configured form: that file's text encoded in base64 (152 characters).
std::expected<MinisignPublicKey, std::string> decode_configured_public_key(std::string_view base64);

// Checks a minisign signature file (the text, four lines) over the file at `message`: the key id,
// the signature (legacy "Ed" over the bytes, or prehashed "ED" over their BLAKE2b-512) and the
// global signature over the trusted comment. The error says which check failed.
std::expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key,
                                                      std::string_view signature_text,
                                                      const std::filesystem::path& message);

// Base64 (standard alphabet, padded) helpers shared with the tests.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// ---- fetching ----------------------------------------------------------------------------------

// Limits of one transfer. Every time-out is measured on the given clock, so tests can move it.
struct FetchLimits {
    std::chrono::milliseconds connect_timeout{15'000};  // until the connection is up
    std::chrono::milliseconds idle_timeout{30'000};     // no byte moved for this long
    std::chrono::milliseconds overall_timeout{60'000};  // the whole transfer
    std::uint64_t max_bytes = 1 << 20;                  // the body's size cap
};

struct FetchOptions {
    FetchLimits limits;
    // Extra trusted certificates (PEM), for a test server; the system's store otherwise.
    std::optional<std::filesystem::path> ca_file;
    Clock* clock = nullptr;  // system_clock() when null
};

// Only https, or plain http to the loopback address (tests and the local stand-in), is fetched.
bool is_allowed_update_url(std::string_view url);

// GET `url` into memory.
std::expected<std::string, UpdateError> fetch_text(std::string_view url,
                                                   const FetchOptions& options);
// GET `url` into the file at `to` (created 0600, replaced); removed again on failure.
std::expected<std::uint64_t, UpdateError> fetch_to_file(std::string_view url,
                                                        const std::filesystem::path& to,
                                                        const FetchOptions& options);

// ---- installing and restarting -----------------------------------------------------------------

// The running program's own path, read once at the first call (an install later swaps the folder,
// and the kernel's link then names the removed copy); none when it cannot be read.
std::optional<std::filesystem::path> installed_program_path();
// The folder of the running program, or none when its path cannot be read.
std::optional<std::filesystem::path> installed_app_dir();

// The file that marks a program folder as one that release packages may replace.
inline constexpr std::string_view kReleaseMarker = ".kivo-release";

// Unpacks the package (a ZIP of the program folder's contents) beside `app_dir` and swaps it in
// with one atomic rename exchange; the old files are then removed. The folder must hold the release
// marker and so must the package; entries with unsafe names, links or oversize contents are
// refused.
std::expected<void, UpdateError> install_package(const std::filesystem::path& package,
                                                 const std::filesystem::path& app_dir);

// Replaces the running process with `program` started with `args` (args[0] included). Returns only
// on failure. The shell calls it at the very end of its exit sequence when a restart was asked for.
std::expected<void, UpdateError> exec_program(const std::filesystem::path& program,
                                              const std::vector<std::string>& args);

// ---- the service -------------------------------------------------------------------------------

struct SelfUpdateConfig {
    std::vector<std::string> endpoints;  // feed addresses, tried in order
    std::string public_key;              // base64 of the minisign public-key file
    std::string current_version;         // the running program's version
    std::filesystem::path app_dir;       // the folder an install replaces
    std::string platform = release_platform_key();
    FetchLimits feed_limits{};
    FetchLimits package_limits{std::chrono::milliseconds{15'000}, std::chrono::milliseconds{60'000},
                               std::chrono::milliseconds{30 * 60'000}, 512ull << 20};
    std::optional<std::filesystem::path> ca_file;
    // Where downloads are kept until installed (a private folder is made inside); the system's
    // temporary folder when empty.
    std::filesystem::path temp_root;
    Clock* clock = nullptr;
};

// An update the feed offers: what the job reads, plus what the service needs to fetch it.
struct AvailableUpdate {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
};

// A downloaded package: a private temporary file that is removed with this object.
class DownloadedPackage {
  public:
    DownloadedPackage(std::filesystem::path folder, std::filesystem::path file, std::uint64_t size)
        : folder_(std::move(folder)), file_(std::move(file)), size_(size) {}
    DownloadedPackage(DownloadedPackage&& other) noexcept;
    DownloadedPackage& operator=(DownloadedPackage&&) = delete;
    DownloadedPackage(const DownloadedPackage&) = delete;
    ~DownloadedPackage();

    const std::filesystem::path& path() const { return file_; }
    std::uint64_t size() const { return size_; }

  private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
    std::uint64_t size_ = 0;
};

// The four operations the update job uses.
class SelfUpdater {
  public:
    virtual ~SelfUpdater() = default;
    // No update (nullopt) when the feed's version is not newer than the running one.
    virtual std::expected<std::optional<AvailableUpdate>, UpdateError> check() = 0;
    // The package, fetched and its signature verified.
    virtual std::expected<std::unique_ptr<DownloadedPackage>, UpdateError> download(
        const AvailableUpdate& update) = 0;
    virtual std::expected<void, UpdateError> verify(const AvailableUpdate& update,
                                                    const DownloadedPackage& package) = 0;
    // Replaces the program's files. Returns: the program goes on running the old code until the
    // member restarts.
    virtual std::expected<void, UpdateError> install(const AvailableUpdate& update,
                                                     const DownloadedPackage& package) = 0;
};

// The real service over libcurl; refuses a configuration whose public key or feed address is
// unusable.
std::expected<std::unique_ptr<SelfUpdater>, UpdateError> make_self_updater(SelfUpdateConfig config);

}  // namespace kivo::platform
