#pragma once
// Deep links without the desktop: start links are given to the constructor, registration is
// recorded, and a test can deliver a link as the desktop would.

#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/deep_link.h"

namespace kivo::platform {

class DirectDeepLinks final : public DeepLinks {
  public:
    explicit DirectDeepLinks(std::vector<std::string> schemes = {"kivo-desktop"},
                             std::vector<std::string> start_links = {})
        : schemes_(std::move(schemes)), start_links_(std::move(start_links)) {}

    std::expected<void, std::string> register_schemes() override {
        if (fail_register_)
            return std::unexpected(std::string("xdg-mime is not available"));
        registered_ = true;
        return {};
    }
    std::expected<std::vector<std::string>, std::string> current() override { return start_links_; }
    void on_open_link(std::function<void(const std::string&)> handler) override {
        handlers_.push_back(std::move(handler));
    }
    void handle_second_launch(const std::vector<std::string>& args) override {
        if (args.size() != 2)
            return;
        for (const auto& scheme : schemes_)
            if (is_link_of_scheme(args[1], scheme))
                open(args[1]);
    }

    // Delivers `link` as the open-link event.
    void open(const std::string& link) {
        auto payload = nlohmann::json::array({link}).dump();
        for (auto& handler : handlers_)
            handler(payload);
    }
    bool registered() const { return registered_; }
    void fail_register(bool on) { fail_register_ = on; }

  private:
    std::vector<std::string> schemes_;
    std::vector<std::string> start_links_;
    std::vector<std::function<void(const std::string&)>> handlers_;
    bool registered_ = false;
    bool fail_register_ = false;
};

}  // namespace kivo::platform
