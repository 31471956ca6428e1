#pragma once
// The member's credential store: small secrets (the bearer token, the capture store's device key)
// kept by the desktop's keyring, never in files. On Linux this is the Secret Service (libsecret).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret stored under `entry` ("com.kivo.desktop.auth"), or nullopt when there is none.
    // An error means the store itself could not be reached or read.
    virtual std::expected<std::optional<std::string>, std::string> read(std::string_view entry) = 0;
    virtual std::expected<void, std::string> write(std::string_view entry, std::string_view secret) = 0;
    // Removing an entry that does not exist succeeds.
    virtual std::expected<void, std::string> remove(std::string_view entry) = 0;
};

}  // namespace kivo::platform
