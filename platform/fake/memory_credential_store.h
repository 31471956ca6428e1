/*
 * Keeps secrets in a map from entry name to text, with one lock around the map and the failure
 * switches, so a test may flip a switch while another thread uses the store. The switches are
 * tested before the map is touched, so a failed write or removal changes nothing.
 */
#pragma once
// An in-memory credential store for tests, with failure injection.

#include <map>
#include <mutex>

#include "platform/credential_store.h"

namespace kivo::platform {

class MemoryCredentialStore final : public CredentialStore {
public:
    std::expected<std::optional<std::string>, std::string> read(std::string_view entry) override {
        std::lock_guard lock(mutex_);
        if (fail_reads_)
            return std::unexpected(std::string("the credential store is not available"));
        auto it = secrets_.find(std::string(entry));
        // A missing entry is a successful read with an empty optional; the error is kept for a
        // store that cannot be reached.
        if (it == secrets_.end())
            return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    std::expected<void, std::string> write(std::string_view entry, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        if (fail_writes_)
            return std::unexpected(std::string("the credential store is not available"));
        secrets_[std::string(entry)] = std::string(secret);
        return {};
    }
    std::expected<void, std::string> remove(std::string_view entry) override {
        std::lock_guard lock(mutex_);
        // Removal shares the switch with write, as both change the store. Removing an entry that
        // does not exist succeeds.
        if (fail_writes_)
            return std::unexpected(std::string("the credential store is not available"));
        secrets_.erase(std::string(entry));
        return {};
    }

    void fail_reads(bool on) {
        std::lock_guard lock(mutex_);
        fail_reads_ = on;
    }
    void fail_writes(bool on) {
        std::lock_guard lock(mutex_);
        fail_writes_ = on;
    }
    // Ignores both switches, so a test can check what is stored even while reads are made to fail.
    bool contains(std::string_view entry) const {
        std::lock_guard lock(mutex_);
        return secrets_.contains(std::string(entry));
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
    bool fail_reads_ = false;
    bool fail_writes_ = false;
};

}  // namespace kivo::platform
