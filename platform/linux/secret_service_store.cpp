// The credential store on the Secret Service (gnome-keyring, KWallet, KeePassXC) through libsecret.

#include <libsecret/secret.h>

#include "platform/linux/linux_platform.h"

namespace kivo::platform {

namespace {

// Reads, stores and clears secrets in the user's default keyring, each item found by two string
// attributes: the entry name as "service" and the store's fixed account as "account". The three
// operations share one schema and one calling pattern: libsecret's blocking call fills a GError,
// and take_error turns that into the text returned to the caller. Because the calls block until
// the keyring service answers, a locked keyring can hold up the calling thread.
const SecretSchema* credential_schema() {
    // SECRET_SCHEMA_NONE makes the schema name part of every match, so changing that name or an
    // attribute name would leave items already stored unreachable.
    static const SecretSchema schema = {
        "team.kivo.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Takes ownership of the error: the text is copied before the GError is freed, so callers must not
// touch it afterwards. A null error gives the fallback sentence.
std::string take_error(GError* error) {
    std::string text =
        error && error->message ? error->message : "the credential store is not available";
    if (error)
        g_error_free(error);
    return text;
}

class SecretServiceStore final : public CredentialStore {
  public:
    explicit SecretServiceStore(std::string account) : account_(std::move(account)) {}

    std::expected<std::optional<std::string>, std::string> read(std::string_view entry) override {
        GError* error = nullptr;
        std::string service(entry);
        gchar* secret =
            secret_password_lookup_sync(credential_schema(), nullptr, &error, "service",
                                        service.c_str(), "account", account_.c_str(), nullptr);
        if (error)
            return std::unexpected(take_error(error));
        // No secret and no error means that there is no such item, which is a successful read of
        // an empty optional.
        if (!secret)
            return std::optional<std::string>{};
        std::string value(secret);
        // The buffer belongs to libsecret and must be released with its own function, after the
        // copy above.
        secret_password_free(secret);
        return std::optional<std::string>{std::move(value)};
    }

    std::expected<void, std::string> write(std::string_view entry,
                                           std::string_view secret) override {
        GError* error = nullptr;
        std::string service(entry);
        std::string value(secret);
        // The label is only what keyring managers display; lookups go by the attributes. An item
        // with the same attributes is replaced.
        std::string label = "Kivo (" + service + ")";
        gboolean stored = secret_password_store_sync(
            credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
            &error, "service", service.c_str(), "account", account_.c_str(), nullptr);
        if (!stored || error)
            return std::unexpected(take_error(error));
        return {};
    }

    std::expected<void, std::string> remove(std::string_view entry) override {
        GError* error = nullptr;
        std::string service(entry);
        // The boolean result is also false when nothing matched, so only the error tells a failure
        // apart.
        secret_password_clear_sync(credential_schema(), nullptr, &error, "service", service.c_str(),
                                   "account", account_.c_str(), nullptr);
        if (error)
            return std::unexpected(take_error(error));
        return {};  // nothing to remove is success too
    }

  private:
    std::string account_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::string account) {
    return std::make_unique<SecretServiceStore>(std::move(account));
}

}  // namespace kivo::platform
